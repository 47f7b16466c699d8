-- Rows for the surprise page, loaded after tests/fixtures/ranking.sql: one https page
-- and one http page that may be offered, and one page that is not work-safe and never
-- is. Their words match none of the searches of the browser tests.
INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) VALUES
 (500, 'https://cove.example/',  'Quiet cove',  'Sand', 'Sand and shells.', '', 1, 1, 0, 1, NOW()),
 (501, 'http://inlet.example/',  'Narrow inlet', 'Rocks', 'Rocks and weed.', '', 1, 1, 1, 1, NOW()),
 (502, 'http://lagoon.example/', 'Warm lagoon', 'Warm', 'After dark.',      '', 1, 0, 1, 1, NOW());
-- A row for the marks of a hostile query: its own texts hold markup-like characters too.
INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) VALUES
 (503, 'https://quay.example/', 'Quay <b>tides</b> & "times"', 'Where the quay meets the tides',
  'At the old quay the tides & "times" are posted <i>daily</i>.', '', 1, 1, 0, 0, NOW());
-- A row of words longer than a phone's screen is wide, in its title, address and text.
INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) VALUES
 (504, 'https://long.example/averyveryveryveryveryveryveryverylongpathsegmentwithoutanybreakatall/andmore',
  'Longwordprobe pneumonoultramicroscopicsilicovolcanoconiosisandevenmorelettersinoneword',
  'Antidisestablishmentarianismfloccinaucinihilipilificationhippopotomonstrosesquipedaliophobia',
  'The longwordprobe row: Lopadotemachoselachogaleokranioleipsanodrimhypotrimmatosilphiokarabomelitokatakechymenokichlepikossyphophattoperisteralektryonoptekephalliokigklopeleiolagoiosiraiobaphetraganopterygon ends here.',
  '', 1, 1, 0, 0, NOW());
