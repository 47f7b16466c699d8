-- The index table. Tarn only reads it; other software builds and maintains it.
--
-- Engine: MyISAM. Its boolean-mode full-text parser ignores texts the query language
-- produces that InnoDB's rejects with error 1064 (a bare c++, "**", "@", a lone "+"),
-- and it does not find nothing for a required stop word. The index is only read, so
-- MyISAM's lack of transactions costs nothing. Tarn itself works with either engine.
--
-- Collation utf8mb4_unicode_ci: case-insensitive, because LOCATE and LIKE compare
-- letter case as the column's collation does, and the ranking wants "Apple" to
-- contain "apple".
--
-- The flags are small integers; the statements compare them with the text '1'.
-- The server runs with ft_min_word_len=2 and an empty stop-word list (scripts/db), so
-- two-letter words and common words are searchable.
CREATE TABLE IF NOT EXISTS tindex (
  id          BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  url         VARCHAR(2048) NULL,
  title       TEXT NULL,
  description TEXT NULL,
  body        MEDIUMTEXT NULL,
  tags        TEXT NULL,
  enable      TINYINT NOT NULL DEFAULT 1,
  worksafe    TINYINT NOT NULL DEFAULT 1,
  http        TINYINT NOT NULL DEFAULT 0,
  surprise    TINYINT NOT NULL DEFAULT 0,
  date        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FULLTEXT KEY ft_all (tags, body, description, title, url),
  FULLTEXT KEY ft_tags (tags),
  FULLTEXT KEY ft_body (body),
  FULLTEXT KEY ft_description (description),
  FULLTEXT KEY ft_title (title),
  FULLTEXT KEY ft_url (url)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
