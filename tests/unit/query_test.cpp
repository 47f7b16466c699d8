// The directive reader: texts, site:, " -https", the option, the preference conditions,
// exact match and wildcards.
#include "search/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tarn {
namespace {

using Kind = Addition::Kind;

// The text is the expected result, not the typed one: apostrophes must already be doubled, as in
// "o''brien.org".
Addition site(std::string text) { return {.kind = Kind::Site, .site = std::move(text)}; }
Addition days(int n) { return {.kind = Kind::TimeWindow, .days = n}; }
const Addition kWorksafe{.kind = Kind::Worksafe};
const Addition kHttpOnly{.kind = Kind::HttpOnly};

// Turns conditions into one line of text, so that a failed comparison shows both lists in order.
std::string describe(const std::vector<Addition>& additions) {
  std::string out;
  for (const Addition& a : additions) {
    switch (a.kind) {
      case Kind::Site: out += "[site '" + a.site + "']"; break;
      case Kind::TimeWindow: out += "[days " + std::to_string(a.days) + "]"; break;
      case Kind::Worksafe: out += "[worksafe]"; break;
      case Kind::HttpOnly: out += "[http]"; break;
    }
  }
  return out;
}

// One query read with worksafe and filterHTTPS both false.
struct Case {
  std::string q;
  // The two texts can differ: query loses a trailing " -https" that queryNoQuotes keeps, and only
  // queryNoQuotes loses its double quotes or wildcards.
  std::string query;
  std::string queryNoQuotes;
  std::vector<Addition> additions = {};
  std::string siteURL = "";
  // Expected in lower case, however the option was typed.
  std::string option = "";
  // The value of the in-out argument after the call, which check starts as false.
  bool filterHTTPS = false;
  bool exactMatch = false;
};

void check(const Case& c) {
  SCOPED_TRACE("q = \"" + c.q + "\"");
  bool filterHTTPS = false;
  SearchQuery sq = readDirectives(c.q, false, filterHTTPS);
  EXPECT_EQ(sq.query, c.query);
  EXPECT_EQ(sq.queryNoQuotes, c.queryNoQuotes);
  EXPECT_EQ(describe(sq.additions), describe(c.additions));
  EXPECT_EQ(sq.siteURL, c.siteURL);
  EXPECT_EQ(sq.option, c.option);
  EXPECT_EQ(filterHTTPS, c.filterHTTPS);
  EXPECT_EQ(sq.exactMatch, c.exactMatch);
}

// One blank goes from each end, so "  cats  " keeps one on both sides. A hyphen directly before a
// blank goes while the blanks around it stay, which leaves two in "foo  bar"; the hyphen that ends
// "x-" has no blank after it and stays. Every apostrophe is doubled.
TEST(ReadDirectives, ApostrophesHyphensAndOuterSpaces) {
  const Case cases[] = {
      {"foo - bar", "foo  bar", "foo  bar"},
      {"it's", "it''s", "it''s"},
      {"''", "''''", "''''"},
      {"-- x", "- x", "- x"},
      {"a -b", "a -b", "a -b"},
      {"x-", "x-", "x-"},
      {"  cats  ", " cats ", " cats "},
      {" cats", "cats", "cats"},
      {"cats ", "cats", "cats"},
      {" ", "", ""},
      {"  ", " ", " "},
      {"x", "x", "x"},
  };
  for (const Case& c : cases) check(c);
}

// A directive is cut together with one byte before it, so "old site:example.org boats" closes up
// to "old boats". An empty site still adds its condition, as "site: cats" shows. In the last case
// the cut leaves "-https" with no blank before it, so it is no longer a suffix but plain text.
TEST(ReadDirectives, Site) {
  const Case cases[] = {
      {"old boats site:example.org", "old boats", "old boats", {site("example.org")}, "example.org"},
      {"site:example.org old boats", "old boats", "old boats", {site("example.org")}, "example.org"},
      {"old site:example.org boats", "old boats", "old boats", {site("example.org")}, "example.org"},
      {"old SITE:Example.org boats", "old boats", "old boats", {site("Example.org")}, "Example.org"},
      {"site: cats", "cats", "cats", {site("")}, ""},
      {"site:o'brien.org cats", "cats", "cats", {site("o''brien.org")}, "o''brien.org"},
      // Only the first "site:" counts; a later one stays in the text.
      {"site:a.org site:b.org x", "site:b.org x", "site:b.org x", {site("a.org")}, "a.org"},
      // The byte in front of the directive goes even when it is no space.
      {"abcsite:x.org y", "ab y", "ab y", {site("x.org")}, "x.org"},
      // The bare cases: nothing is cut but the first five bytes.
      {"site:example.org", "example.org", "example.org"},
      {"Site:Example.org", "Example.org", "Example.org"},
      {"xsite:example.org", ":example.org", ":example.org"},
      {"xsite:a b", ":a b", ":a b"},
      {"site:", "site:", "site:"},
      {"site:a", "a", "a"},
      {"site:example.org -https", "-https", "-https", {site("example.org")}, "example.org"},
  };
  for (const Case& c : cases) check(c);
}

// The suffix needs its blank and must end the text, in any case of letters. For " -https" alone
// the outer blank is trimmed first, so what remains is an ordinary word.
TEST(ReadDirectives, HttpsSuffix) {
  const Case cases[] = {
      {"cats -https", "cats", "cats -https", {kHttpOnly}, "", "", true},
      {"cats -HTTPS", "cats", "cats -HTTPS", {kHttpOnly}, "", "", true},
      {"x -hTtPs", "x", "x -hTtPs", {kHttpOnly}, "", "", true},
      {" -https", "-https", "-https"},
      {"cats -https x", "cats -https x", "cats -https x"},
      {"cats-https", "cats-https", "cats-https"},
  };
  for (const Case& c : cases) check(c);
}

// The four known options td, tw, tm and ty give 1, 7, 30 and 365 days; an unknown one is cut and
// reported but adds no condition. In "a !b c &td" the " !" is followed by more than one word, so
// nothing is cut and the " &" is not tried. The https suffix must end the text as typed: in "cats
// -https !td" it stays in the query even after the option is gone.
TEST(ReadDirectives, Option) {
  const Case cases[] = {
      {"news !td", "news", "news", {days(1)}, "", "td"},
      {"!tw news", "news", "news", {days(7)}, "", "tw"},
      {"news &TY", "news", "news", {days(365)}, "", "ty"},
      {"news !Tm", "news", "news", {days(30)}, "", "tm"},
      {"&td big news", "big news", "big news", {days(1)}, "", "td"},
      {"news !zz", "news", "news", {}, "", "zz"},
      {"news !g", "news", "news", {}, "", "g"},
      {"news !", "news", "news"},
      {"a !b c &td", "a !b c &td", "a !b c &td"},
      {"!td", "!td", "!td"},
      // " !" is looked for first; " &" only when there is no " !" at all.
      {"a &td b !ty", "a &td b", "a &td b", {days(365)}, "", "ty"},
      {"cats -https !td", "cats -https", "cats -https", {days(1)}, "", "td"},
      {"cats !td -https", "cats", "cats", {days(1), kHttpOnly}, "", "td", true},
      {"old site:x.org boats !tw", "old boats", "old boats", {site("x.org"), days(7)}, "x.org", "tw"},
  };
  for (const Case& c : cases) check(c);
}

// One double quote, even unpaired, makes the match exact. queryNoQuotes then loses its quotes but
// keeps the stars, giving "red fox *"; without a quote it loses the stars instead, so "*a*b*"
// becomes "ab".
TEST(ReadDirectives, ExactMatchAndWildcards) {
  const Case cases[] = {
      {"\"red fox\" *", "\"red fox\" *", "red fox *", {}, "", "", false, true},
      {"data*", "data*", "data"},
      {"*a*b*", "*a*b*", "ab"},
      {"say \"hi", "say \"hi", "say hi", {}, "", "", false, true},
      // A double quote cut away with a directive does not count.
      {"cats !\"", "cats", "cats", {}, "", "\""},
  };
  for (const Case& c : cases) check(c);
}

// The order is site, time window, worksafe, http. When both the suffix and the preference ask for
// http, the condition still appears once.
TEST(ReadDirectives, PreferencesFollowTheDirectivesInOrder) {
  struct PreferenceCase {
    std::string q;
    bool worksafe;
    bool filterHTTPS;
    std::vector<Addition> additions;
  } cases[] = {
      {"cats", false, false, {}},
      {"cats", true, false, {kWorksafe}},
      {"cats", false, true, {kHttpOnly}},
      {"cats -https", true, true, {kWorksafe, kHttpOnly}},
      {"cats site:x.org !ty", true, false, {site("x.org"), days(365), kWorksafe}},
      {"old site:x.org boats !tm -https", true, false, {site("x.org"), days(30), kWorksafe, kHttpOnly}},
      {"old site:x.org boats !tm", true, true, {site("x.org"), days(30), kWorksafe, kHttpOnly}},
  };
  for (const PreferenceCase& c : cases) {
    SCOPED_TRACE("q = \"" + c.q + "\"");
    // A copy, because readDirectives may change the variable it is given and the case is const.
    bool filterHTTPS = c.filterHTTPS;
    SearchQuery sq = readDirectives(c.q, c.worksafe, filterHTTPS);
    EXPECT_EQ(describe(sq.additions), describe(c.additions));
  }
}

TEST(ReadDirectives, SuffixSwitchesFilterOnButNeverOff) {
  bool filterHTTPS = true;
  (void)readDirectives("cats", false, filterHTTPS);
  EXPECT_TRUE(filterHTTPS);
  // Reset to false, so that only the suffix can explain a true afterwards.
  filterHTTPS = false;
  (void)readDirectives("cats -https", false, filterHTTPS);
  EXPECT_TRUE(filterHTTPS);
}

// Properties that hold for any bytes: no crash, conditions in order and at most one of a
// kind, and the wildcard or quote rule applied to queryNoQuotes.
void checkProperties(const std::string& q) {
  for (bool worksafe : {false, true}) {
    bool filterHTTPS = false;
    SearchQuery sq = readDirectives(q, worksafe, filterHTTPS);
    // Strictly rising kinds prove both the order and that none repeats. This leans on the order of
    // the enumerators in Kind, so reordering them changes what is checked.
    for (size_t i = 1; i < sq.additions.size(); ++i)
      EXPECT_LT(sq.additions[i - 1].kind, sq.additions[i].kind);
    // Looking at the front is enough, because a site condition sorts before the others. The
    // reverse is not checked: "site: cats" has the condition with an empty siteURL.
    bool hasSite = !sq.additions.empty() && sq.additions.front().kind == Kind::Site;
    if (!hasSite) {
      EXPECT_TRUE(sq.siteURL.empty());
    }
    EXPECT_EQ(worksafe, std::count(sq.additions.begin(), sq.additions.end(), kWorksafe) == 1);
    // Compares with the value after the call, since a suffix in q may have switched it on.
    EXPECT_EQ(filterHTTPS, std::count(sq.additions.begin(), sq.additions.end(), kHttpOnly) == 1);
    EXPECT_EQ(sq.exactMatch, sq.query.find('"') != std::string::npos);
    EXPECT_EQ(sq.queryNoQuotes.find(sq.exactMatch ? '"' : '*'), std::string::npos);
    // Doubling apostrophes is the worst growth: a query of nothing else comes out twice as long.
    EXPECT_LE(sq.query.size(), 2 * q.size());
  }
}

TEST(ReadDirectives, HostileInputs) {
  // The explicit length of 14 is needed, as the text would otherwise end at the first NUL.
  std::string nuls("a\0site:\0 b !td", 14);
  const std::string cases[] = {
      "",
      " ",
      "!",
      "&",
      " !",
      "site:",
      "\xff\xfe \xc3 !\xc3",
      "site:\xff \x80",
      "news !\xC3\x84\xff",
      nuls,
      std::string(1, '\0'),
      std::string(100 * 1024, 'a'),
      std::string(100 * 1024, ' '),
      std::string(100 * 1024, '\''),
      std::string(100 * 1024, '-'),
  };
  for (const std::string& q : cases) {
    // Names the size only, since some of these texts hold NULs and others are 102400 bytes long.
    SCOPED_TRACE("q of " + std::to_string(q.size()) + " bytes");
    checkProperties(q);
  }
}

TEST(ReadDirectives, InvalidUtf8SurvivesOutsideTheOption) {
  bool filterHTTPS = false;
  // Bytes that are no valid UTF-8 must come through unchanged, both in the text and in the site.
  SearchQuery sq = readDirectives("\xff site:\xfe.org x", false, filterHTTPS);
  EXPECT_EQ(sq.query, "\xff x");
  EXPECT_EQ(sq.siteURL, "\xfe.org");
  sq = readDirectives(std::string("a\0b !td", 7), false, filterHTTPS);
  EXPECT_EQ(sq.query, std::string("a\0b", 3));
  EXPECT_EQ(sq.option, "td");
}

TEST(ReadDirectives, RandomTokenSequences) {
  // The pieces are chosen to form directives by chance when joined, such as "site:" before "x.org"
  // or " -https" at the end, mixed with NUL and broken UTF-8.
  const std::string tokens[] = {" ", "  ", "site:", "Site:", "x.org", "-https", " -https", "!",
                                "&", "td", "TW", "'", "\"", "*", "-", "- ", "+", "a", "\xff",
                                std::string(1, '\0'), "\xC3\xA9"};
  // The fixed seed gives the same 3000 queries on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int n = 0; n < 3000; ++n) {
    std::string q;
    // Gives 0 to 11 tokens, so the empty query is covered too.
    int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) q += tokens[rng() % std::size(tokens)];
    SCOPED_TRACE("q = \"" + q + "\"");
    checkProperties(q);
  }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

TEST(CutQuery, KeepsTheStartWithinTheBytesWordsAndPrefixes) {
  // Bounds this small let each case break one limit with a short text.
  const QueryBounds small{.bytes = 10, .words = 3, .prefixes = 2};
  struct Case {
    const char* name;
    std::string q;
    std::string text;
    bool cut;
  } cases[] = {
      {"within every bound", "a b c", "a b c", false},
      {"exactly the bytes", "abcdefghij", "abcdefghij", false},
      {"one byte over", "abcdefghijk", "abcdefghij", true},
      {"a code point ending at the bound stays", "abcdefgh\xC3\xA9x", "abcdefgh\xC3\xA9", true},
      {"a code point is not split", "abcdefghi\xC3\xA9", "abcdefghi", true},
      {"a four-byte code point at the bound", "abcdefg\xF0\x9F\x98\x80", "abcdefg", true},
      {"a fourth word", "a b c d", "a b c", true},
      {"blanks before the cut go", "a  b   c    d", "a  b   c", true},
      {"blanks at the end stay when nothing is cut", "a b ", "a b ", false},
      {"a third prefix", "a* b* c*", "a* b* c", true},
      {"prefixes within one word", "a*b*c*", "a*b*c", true},
      {"apostrophes count once, as typed", "'''''''''''", "''''''''''", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut falls before whatever would pass a bound. "abcdefghi" plus a two-byte code point is
    // 11 bytes, and cutting at 10 would split it, so 9 remain. A fourth word goes with the blanks
    // before it, but a third star goes alone and leaves its word "c". Eleven apostrophes are cut
    // to ten, so the doubling done by readDirectives is not counted.
    CutQuery got = cutQuery(c.q, small);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.cut, c.cut);
  }
}

TEST(CutQuery, DefaultBoundsCutAHugeQueryToWholeCodePoints) {
  std::string q;
  while (q.size() < 5000) q += "\xE2\x82\xAC";  // three bytes each
  CutQuery got = cutQuery(q, QueryBounds{});
  EXPECT_TRUE(got.cut);
  // 341 code points of three bytes make 1023; one more would make 1026 and pass the default bound.
  EXPECT_EQ(got.text.size(), 1023u);
  EXPECT_EQ(got.text.size() % 3, 0u);
  std::string words;
  for (int i = 0; i < 40; ++i) words.append("w").append(std::to_string(i)).append(" ");
  // The words w0 to w31 stay, 32 of them, and the -1 leaves out the blank before "w32". All 40
  // words take only 150 bytes, so it is the word bound that cuts here.
  EXPECT_EQ(cutQuery(words, QueryBounds{}).text, words.substr(0, words.find("w32") - 1));
}

}  // namespace
}  // namespace tarn
