/*
 * Follows a database row on its way to a shown search result. The query's texts are lower-cased
 * for the search, the match is located in the body as a code point position, a snippet of limited
 * width is cut around it, and the fields are then decoded and, for JSON, escaped. For the page,
 * the words of the query are also marked in the title and snippet. Positions and snippet widths
 * count code points while mark ranges count bytes, so the tables mix characters of one to four
 * bytes to catch a confusion of the two.
 */
#include "search/results.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "search/words.h"

namespace tarn {
namespace {

// ---- substr ----

TEST(Substr, EdgeRules) {
  // Five code points of one, two, three, four and one bytes.
  const std::string s = "a\u00E9\u20AC\U0001D11Eb";
  // Both bounds count code points, with the end exclusive: {1, 3} takes two characters that fill
  // five bytes. A start equal to the length is as unreachable as a larger one, which is why {5, 5}
  // gives the whole text while {4, 4} gives nothing.
  struct Case {
    int64_t start, end;
    std::string expected;
  } cases[] = {
      {0, 2, "a\u00E9"},
      {1, 3, "\u00E9\u20AC"},
      {3, 4, "\U0001D11E"},
      {4, 5, "b"},
      {2, 100, "\u20AC\U0001D11Eb"},  // end past the text
      {0, 5, s},
      {0, 0, ""},
      {3, 3, ""},
      {4, 4, ""},
      {-1, 3, "a\u00E9\u20AC"},  // start never reached: from the beginning
      {5, 5, s},                   // neither reached
      {9, 2, "a\u00E9"},
      {3, 1, "a"},                 // end before start: the first `end` code points
      {2, -1, "\u20AC\U0001D11Eb"},
      {-5, -5, s},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", end " + std::to_string(c.end));
    EXPECT_EQ(substr(s, c.start, c.end), c.expected);
  }
}

TEST(Substr, InvalidBytesCountAsOneAndStayRaw) {
  // a, lone FF, b, truncated E2 82 (two code points), c
  const std::string s = "a\xff" "b\xe2\x82" "c";
  // The indexes run a 0, FF 1, b 2, E2 3, 82 4, c 5. The literals are split because a hex escape
  // swallows every hex digit after it, so an unsplit "\xffb" would be a single escape too large
  // for a char.
  EXPECT_EQ(substr(s, 1, 3), "\xff" "b");
  EXPECT_EQ(substr(s, 3, 5), "\xe2\x82");
  EXPECT_EQ(substr(s, 5, 6), "c");
  EXPECT_EQ(substr("", 0, 0), "");
  EXPECT_EQ(substr("", -1, 179), "");
  EXPECT_EQ(substr(std::string("\0\0\0", 3), 1, 2), std::string("\0", 1));
}

// ---- bodySnippet ----

// A body of n code points drawn from an alphabet, with marks written over given
// positions, so a case reads in code points whatever the width of its characters.
struct Body {
  // One string per code point, so an index here is a code point position even where the string
  // takes several bytes.
  std::vector<std::string> points;

  Body(size_t n, const std::vector<std::string>& alphabet,
       std::initializer_list<std::pair<size_t, const char*>> marks) {
    for (size_t i = 0; i < n; ++i) points.push_back(alphabet[i % alphabet.size()]);
    // A mark replaces the character at its position, so the length stays n. Positions are not
    // checked and must be below n.
    for (const auto& [at, mark] : marks) points[at] = mark;
  }
  [[nodiscard]] std::string text() const { return slice(0, points.size()); }
  [[nodiscard]] std::string slice(size_t from, size_t to) const {
    std::string out;
    // An end past the last point is clamped, but a start past it gives an empty string.
    for (size_t i = from; i < to && i < points.size(); ++i) out += points[i];
    return out;
  }
};

// The expected range is never wider than 180 code points, and a blank decides its exact edges.
// With no match it is 0 to 180 if the window holds a blank, but 0 to 179 if it holds none, as when
// the only blank is at 200. A match at 100 starts the range at 74 in a body without blanks and at
// 75 with a blank at 120. With blanks at 37 and 41 before a match at 60, the earlier one is the
// start.
TEST(BodySnippet, WindowAroundTheMatch) {
  struct Case {
    const char* what;
    size_t length;
    std::initializer_list<std::pair<size_t, const char*>> marks;
    int64_t pos;
    size_t from, to;  // expected code points
  } cases[] = {
      {"no match, blanks in the window", 300, {{150, " "}}, 0, 0, 180},
      {"no match, no blank in the window", 300, {{200, " "}}, 0, 0, 179},
      {"no match, short body", 40, {{10, " "}}, 0, 0, 40},
      {"no match, short body without blank", 40, {}, 0, 0, 40},
      {"match at 31: starttext 0", 300, {{10, " "}}, 31, 0, 180},
      {"match at 32: window 7 to 186", 300, {{10, " "}}, 32, 7, 187},
      {"full stop at 3, blank at 4, match at 5", 300, {{3, "."}, {4, " "}}, 5, 4, 184},
      {"full stop not before the match", 300, {{6, "."}, {7, " "}}, 5, 0, 180},
      {"300 letters, match at 100", 300, {}, 100, 74, 254},
      {"full stop at 40 and match at 60", 300, {{40, "."}, {41, " "}}, 60, 41, 221},
      {"full stop at 40, earlier blank at 37", 300, {{37, " "}, {40, "."}, {41, " "}}, 60, 37, 217},
      {"full stop at 20, match at 40", 300, {{20, "."}, {21, " "}}, 40, 21, 201},
      {"blank after the match: the window", 300, {{5, " "}, {120, " "}}, 100, 75, 255},
      {"blank at the match: the window", 300, {{100, " "}}, 100, 75, 255},
      {"window runs off the end", 100, {{90, " "}}, 95, 90, 100},
      {"match past the end of the body", 10, {{3, " "}}, 1000, 0, 10},
  };
  // Neither alphabet holds a blank or a full stop, so only the marks steer the window. The second
  // one makes byte offsets and code point positions differ, yet the same expected numbers must
  // hold.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b", "c", "d", "e", "f", "g"},
      {"\u00E9", "\u20AC", "\U0001D11E", "x", "\u0416"},  // one to four bytes wide
  };
  for (const auto& alphabet : alphabets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " (alphabet starting " + alphabet[0] + ")");
      const Body body(c.length, alphabet, c.marks);
      EXPECT_EQ(bodySnippet(body.text(), c.pos), body.slice(c.from, c.to));
    }
  }
}

TEST(BodySnippet, ExtremePositionsStayInsideTheBody) {
  const std::string body = "one two. three \xff four";
  // The position 30 below the maximum is in range itself, but adding a snippet's width of 180 to
  // it would overflow.
  for (int64_t pos : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                      std::numeric_limits<int64_t>::max() - 30, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(pos);
    const std::string snippet = bodySnippet(body, pos);
    // An empty snippet passes too, since an empty string is found at 0. What is ruled out is text
    // that the body does not hold in one piece.
    EXPECT_NE(body.find(snippet), std::string::npos);
  }
  EXPECT_EQ(bodySnippet("", 0), "");
  EXPECT_EQ(bodySnippet(" ", 0), " ");
}

// ---- locateMatch ----

// A SearchQuery as the word analysis leaves it, for the fields the match search reads.
SearchQuery wordsQuery(std::string queryNoQuotesOrFlags, std::vector<std::string> words,
                       std::string longestWord, int64_t longestwordelementnum) {
  SearchQuery sq;
  sq.queryNoQuotesOrFlags = std::move(queryNoQuotesOrFlags);
  sq.words = std::move(words);
  // Only non-empty words count. A list of {""} therefore has one element but adds nothing to
  // wordcount, which is how the cases below describe a query of required words alone.
  for (const auto& w : sq.words) sq.wordcount += w.empty() ? 0 : 1;
  sq.longestWord = std::move(longestWord);
  sq.longestWordLength = static_cast<int64_t>(sq.longestWord.size());
  sq.longestwordelementnum = longestwordelementnum;
  return sq;
}

// Takes the record by value and returns it, so it can wrap a wordsQuery call. The required word
// goes into its own field only and is not added to the query text or the word list.
SearchQuery withRequired(SearchQuery sq, std::string requiredword, int64_t numRequiredWords) {
  sq.requiredword = std::move(requiredword);
  sq.numRequiredWords = numRequiredWords;
  return sq;
}

SearchQuery exact(SearchQuery sq) {
  sq.exactMatch = true;
  return sq;
}

// The whole query is tried first, then the longest word, then one more: the second word if the
// longest is the first, otherwise the first word. In "my cat is black" the answer is 10, for
// "black", although "cat" stands earlier at 3. An exact match, or a required word beside ordinary
// ones, stops after the whole query. With required words alone, the required word is looked for
// instead.
TEST(LocateMatch, FollowsTheSearchOrder) {
  struct Case {
    const char* what;
    SearchQuery sq;
    std::string body;
    // A code point position in the original body, not in its lower-cased form. Zero stands both
    // for a match at the very start and for no match, so the caller cannot tell the two apart.
    int64_t pos;
  } cases[] = {
      {"whole query", wordsQuery("black cat", {"black", "cat"}, "black", 0), "a black cat", 2},
      {"then the longest word", wordsQuery("black cat", {"black", "cat"}, "black", 0), "my cat is black", 10},
      {"then the second word when the longest is first",
       wordsQuery("black cat", {"black", "cat"}, "black", 0), "my cat", 3},
      {"then the first word when the longest is not first",
       wordsQuery("ox zebra", {"ox", "zebra"}, "zebra", 1), "an ox", 3},
      {"words after the second are not looked for",
       wordsQuery("ox zebra gnu", {"ox", "zebra", "gnu"}, "zebra", 1), "a gnu", 0},
      {"one word, nothing found", wordsQuery("cat", {"cat"}, "cat", 0), "a dog", 0},
      {"only required words: the required word", withRequired(wordsQuery("", {""}, "", 0), "cat", 1),
       "the cat", 4},
      {"only required words, none found: the empty longest word",
       withRequired(wordsQuery("", {""}, "", 0), "cat", 1), "the dog", 0},
      {"required and ordinary word: only the whole query",
       withRequired(wordsQuery("dog", {"dog"}, "dog", 0), "cat", 1), "cat and dog", 8},
      {"required and ordinary word: no fallback",
       withRequired(wordsQuery("dog", {"dog"}, "dog", 0), "cat", 1), "a cat only", 0},
      {"required word counted without ordinary words still wins over the query",
       withRequired(wordsQuery("", {""}, "", 0), "cat", 1), "cat", 0},
      {"exact match: no fallback", exact(wordsQuery("black cat", {"black", "cat"}, "black", 0)),
       "my black dog", 0},
      {"exact match found", exact(wordsQuery("black cat", {"black", "cat"}, "black", 0)),
       "the Black Cat", 4},
      {"empty longest word is found at 0 before the words",
       wordsQuery("zz yy", {"zz", "yy"}, "", 0), "ab yy", 0},
      {"apostrophe carried doubled, looked for single",
       wordsQuery("o''neil", {"o''neil"}, "o''neil", 0), "Mr O'Neil", 3},
      {"four apostrophes become two", wordsQuery("a''''b", {"a''''b"}, "a''''b", 0), "x a''b", 2},
      {"apostrophe in the second word", wordsQuery("xyzzy o''neil", {"xyzzy", "o''neil"}, "xyzzy", 0),
       "Mr O'Neil", 3},
      {"mixed case", wordsQuery("CaT", {"CaT"}, "CaT", 0), "The cAt", 4},
      {"non-ASCII case", wordsQuery("\u00C9COLE", {"\u00C9COLE"}, "\u00C9COLE", 0), "une \u00E9cole", 4},
      {"multi-byte characters before the match", wordsQuery("cat", {"cat"}, "cat", 0),
       "\u00E9\u20AC\U0001D11E cat", 4},
      {"lower-casing that shortens a character", wordsQuery("cat", {"cat"}, "cat", 0),
       "\u0130\u0130 cat", 3},
      {"invalid bytes count as one", wordsQuery("cat", {"cat"}, "cat", 0), "\xff\xe2\x82 cat", 4},
      {"empty body", wordsQuery("cat", {"cat"}, "cat", 0), "", 0},
      {"record claiming two words but holding one",
       [] { SearchQuery sq = wordsQuery("xx", {"xx"}, "xx", 0); sq.wordcount = 2; return sq; }(),
       "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The texts to find must come from the same query as the record, because the search reads
    // both.
    EXPECT_EQ(locateMatch(c.body, c.sq, textsToFind(c.sq)), c.pos);
  }
}

// Each pair of apostrophes becomes one, and the result is not collapsed again: four at the end of
// the longest word leave two.
TEST(TextsToFind, LowerCasedWithApostrophesCollapsed) {
  SearchQuery sq = withRequired(wordsQuery("Rock''N''Roll \u00C9T\u00C9", {}, "\u00C9T\u00C9''''", 0),
                                "D''Arc", 1);
  const TextsToFind find = textsToFind(sq);
  EXPECT_EQ(find.stringtofind, "rock'n'roll \u00E9t\u00E9");
  EXPECT_EQ(find.requiredwordtofind, "d'arc");
  EXPECT_EQ(find.longestWordtofind, "\u00E9t\u00E9''");
}

// ---- JSONRealEscapeString ----

TEST(JSONRealEscapeString, EscapeTable) {
  // Both are std::string rather than const char* so that an input can hold a NUL. Six characters
  // get a two-character escape, any other control byte in the table becomes one blank, DEL
  // included, and each byte of an invalid sequence becomes its own U+FFFD. Valid characters from
  // U+0080 up pass unchanged.
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {"\\", "\\\\"},
      {"\t", "\\t"},
      {"\b", "\\b"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\f", "\\f"},
      {"a\\tb", "a\\\\tb"},  // the produced backslash is not looked at again
      {"\\\\", "\\\\\\\\"},
      {"\"/", "\"/"},        // neither is escaped here
      {std::string("\0", 1), " "},
      {"\x01\x0b\x1b\x1f", "    "},
      {"\x7f", " "},
      {" ~", " ~"},
      {"\u0080\u009F\u00E9\u20AC\U0001D11E\uFFFD", "\u0080\u009F\u00E9\u20AC\U0001D11E\uFFFD"},
      {"\xff", "\uFFFD"},
      {"a\xe2\x82" "b", "a\uFFFD\uFFFD" "b"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    EXPECT_EQ(JSONRealEscapeString(c.input), c.expected);
  }
}

// ---- makeResult ----

MySQLResults result(std::vector<std::string> columns, bool json, SearchQuery sq = wordsQuery("cat", {"cat"}, "cat", 0)) {
  // The columns are Id, Url, Title, Description and Body, in that order. No words to mark are
  // passed here, so these tests look only at the plain fields.
  return makeResult(columns, sq, textsToFind(sq), json);
}

TEST(MakeResult, HtmlRoutes) {
  const MySQLResults r =
      result({"42", "http://a.example/\t?x=1&amp;y", "Fish &amp; Chips", "a &lt;b&gt;", "The CAT &amp; \x01 hat"},
             false);
  EXPECT_EQ(r.Id, "42");
  EXPECT_EQ(r.Url, "http://a.example/\t?x=1&amp;y");  // unchanged
  EXPECT_EQ(r.Title, "Fish & Chips");
  EXPECT_EQ(r.Description, "a <b>");
  EXPECT_EQ(r.Body, "The CAT & \x01 hat");  // the body's own case; controls kept
}

// The order matters: "&#9;" first becomes a real tab and then "\\t". Escaping before decoding
// would let that tab into the JSON raw. The URL is escaped like the rest, and the \x01 in the body
// turns into a blank, giving three blanks in a row.
TEST(MakeResult, JsonRoutesEscapeAfterDecoding) {
  const MySQLResults r =
      result({"7", "http://a.example/\\\t\"", "tab\there &#9; \\ &#92;", "line\nfeed &amp;", "a \x01 cat"}, true);
  EXPECT_EQ(r.Id, "7");
  EXPECT_EQ(r.Url, "http://a.example/\\\\\\t\"");
  EXPECT_EQ(r.Title, "tab\\there \\t \\\\ \\\\");
  EXPECT_EQ(r.Description, "line\\nfeed &");
  EXPECT_EQ(r.Body, "a   cat");
}

TEST(MakeResult, SnippetIsCutBeforeDecoding) {
  // 180 code points hold no blank, so the snippet is the first 179: "&amp;" is cut
  // after "&a" and stays raw, while an earlier whole reference still counts five.
  const std::string body = "&amp;" + std::string(172, 'x') + "&amp; tail";
  // The body holds no "cat", so the cut starts at 0. The first reference and the letters make 5 +
  // 172 = 177 code points, which leaves two for the second reference. The only blank comes at 182,
  // beyond the window.
  const MySQLResults r = result({"1", "u", "", "", body}, false);
  EXPECT_EQ(r.Body, "&" + std::string(172, 'x') + "&a");
}

// Columns the row does not have read as empty, and an empty body yields an empty snippet.
TEST(MakeResult, ShortRowGivesEmptyFields) {
  const MySQLResults r = result({"1", "u"}, true);
  EXPECT_EQ(r.Id, "1");
  EXPECT_EQ(r.Url, "u");
  EXPECT_EQ(r.Title, "");
  EXPECT_EQ(r.Body, "");
}

// ---- hostile inputs ----

std::string randomText(std::mt19937& rng, const std::vector<std::string>& pieces, size_t n) {
  std::string out;
  // The modulo needs at least one piece to draw from.
  for (size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(Hostile, SnippetIsValidUtf8AndPartOfTheBody) {
  const std::vector<std::string> valid = {"a", "B", "cat", " ", ". ", ".", "&amp;", "&#x1F600;", "&",
                                          "\u00E9", "\u20AC", "\U0001D11E", "\u0130", "''", "\t"};
  std::vector<std::string> hostile = valid;
  for (const char* bad : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\x80"}) hostile.push_back(bad);
  hostile.push_back(std::string("\0", 1));
  const std::vector<SearchQuery> queries = {
      wordsQuery("cat", {"cat"}, "cat", 0),
      wordsQuery("\u00E9 cat", {"\u00E9", "cat"}, "cat", 1),
      withRequired(wordsQuery("", {""}, "", 0), "\u0130", 1),
      exact(wordsQuery("a. b", {"a.", "b"}, "a.", 0)),
  };
  // The output of mt19937 for a given seed is fixed by the C++ standard, and the pieces are picked
  // with a modulo rather than a library distribution, so a failing round comes back the same on
  // every platform.
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const bool validBody = round % 2 == 0;
    const std::string body = randomText(rng, validBody ? valid : hostile, rng() % 200);
    const SearchQuery& sq = queries[round % queries.size()];
    SCOPED_TRACE("body: \"" + body + "\"");
    const std::string snippet = bodySnippet(body, locateMatch(body, sq, textsToFind(sq)));
    EXPECT_LE(countCodePoints(snippet), 180u);
    EXPECT_NE(body.find(snippet), std::string::npos);
    const MySQLResults html = makeResult({"1", body, body, body, body}, sq, textsToFind(sq), false);
    // UTF-8 is asked of the snippet and the page's body only when the input was valid: a cut
    // between code points cannot break valid text, but it does not repair broken text either. The
    // JSON fields below must be valid for both kinds, since escaping replaces bad bytes.
    if (validBody) {
      EXPECT_TRUE(isValidUtf8(snippet));
      EXPECT_TRUE(isValidUtf8(html.Body));
    }
    const MySQLResults json = makeResult({"1", body, body, body, body}, sq, textsToFind(sq), true);
    for (const std::string* field : {&json.Url, &json.Title, &json.Description, &json.Body}) {
      EXPECT_TRUE(isValidUtf8(*field));
      // The byte is read as unsigned because a plain char may be signed, and then every byte of a
      // multi-byte character would be negative and count as below 32.
      for (unsigned char b : *field) EXPECT_FALSE(b < 32 || b == 127) << "raw byte " << int(b);
    }
  }
}

TEST(Hostile, LongBodyFindsAMatchNearItsEnd) {
  std::string body;
  while (body.size() < 100 * 1024) body += "lor\u00E9m ipsum. ";
  body += "the Needle here";
  const SearchQuery sq = wordsQuery("needle", {"needle"}, "needle", 0);
  const int64_t pos = locateMatch(body, sq, textsToFind(sq));
  EXPECT_EQ(pos, static_cast<int64_t>(countCodePoints(body)) - 11);
  const std::string snippet = bodySnippet(body, pos);
  EXPECT_NE(snippet.find("Needle"), std::string::npos);
  EXPECT_TRUE(isValidUtf8(snippet));
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// The query as the handler makes it: directives, then the word analysis.
SearchQuery analysed(std::string_view q) {
  bool filterHTTPS = false;
  SearchQuery sq = readDirectives(q, true, filterHTTPS);
  // The analysis works on the record that the directives step returns, so it has to come second.
  analyseWords(sq);
  return sq;
}

// The words come out lower-cased and once each, ordinary words before required ones: "+Boat -sink
// floats*" gives "floats" and then "boat". Excluded words are dropped, as are the single letters
// here, which is why the "x" and "y" case yields nothing.
TEST(Highlight, WordsWithoutOperators) {
  struct Case {
    const char* q;
    std::vector<std::string> want;
  } cases[] = {
      {"Cat hat", {"cat", "hat"}},
      {"+Boat -sink floats*", {"floats", "boat"}},
      {"\"red fish\" cat cat", {"red", "fish", "cat"}},
      {"it's \xc3\x84pfel", {"it's", "\xc3\xa4pfel"}},
      {"<b>x</b> & \"y\"", {}},
      {"<b>quay</b> & \"tides\" a", {"quay", "tides"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(highlightWords(analysed(c.q)), c.want);
  }
}

// A range is a half-open pair of byte offsets, and ranges are sorted by position, not by the order
// of the words. In the longer-lower-case text the second match starts at byte 4, but in a
// lower-cased copy it would start at 5, because the first letter grows from two bytes to three.
// The words are given already lower-cased.
TEST(Highlight, MarksMatchAtWordStartsWhateverTheCase) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> words;
    std::vector<MarkRange> want;
  } cases[] = {
      {"case-insensitive, every occurrence", "Cat and CAT, cat", {"cat"}, {{0, 3}, {8, 11}, {13, 16}}},
      {"not inside a word, but as a word's start", "concat catalog", {"cat"}, {{7, 10}}},
      {"two words, sorted", "hat cat", {"cat", "hat"}, {{0, 3}, {4, 7}}},
      {"after punctuation", "(cat)", {"cat"}, {{1, 4}}},
      // Lower-casing changes byte lengths: the ranges are bytes of the text itself.
      {"longer lower case", "\xc8\xba" "b \xc8\xba", {"\xe2\xb1\xa5"}, {{0, 2}, {4, 6}}},
      {"multi-byte before", "\xc3\x84pfel \xc3\x84PFEL", {"\xc3\xa4pfel"}, {{0, 6}, {7, 13}}},
      {"hostile word", "<b>x</b> & \"y\"", {"&", "y"}, {{9, 10}, {12, 13}}},
      {"nothing", "dog", {"cat"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(markWords(c.text, c.words), c.want);
  }
}

TEST(MakeResult, PageFieldsShowCutsRepeatsAndMarks) {
  // The match starts at 18 + 60 + 5 = 83, far enough from both ends of the body for the snippet to
  // be cut on both sides.
  const std::string longBody = "Intro words here. " + std::string(60, 'x') + " the cat sat on the mat and then " +
                               std::string(200, 'y') + " end.";
  // An end at 180 falls five letters into the run of b, so it moves back to the blank at 174. In
  // "cat " plus 200 letters the word ends at 204, close enough to be taken whole, but with 300
  // letters it ends at 304 and the cut stays, leaving 4 + 176 = 180. Repetition is judged with
  // runs of blanks treated as one: a snippet that repeats the description sets the flag, while one
  // the description already holds is emptied.
  struct Case {
    const char* what;
    std::string description, body;
    std::string snippet;
    bool repeated;
  } cases[] = {
      {"whole body, no cut", "About", "A short cat body.", "A short cat body.", false},
      {"cut at the end inside a sentence", "About", "cat " + std::string(170, 'a') + " " + std::string(100, 'b'),
       "cat " + std::string(170, 'a') + "…", false},
      // An edge inside a word moves to the word's nearer boundary.
      {"the end moves on to the end of a word", "About", "cat " + std::string(200, 'z'), "cat " + std::string(200, 'z'),
       false},
      {"the start moves back to the start of the word", "About", "intro " + std::string(30, 'k') + "-cat rest",
       "…" + std::string(30, 'k') + "-cat rest", false},
      {"a word longer than the reach stays cut", "About", "cat " + std::string(300, 'z'),
       "cat " + std::string(176, 'z') + "…", false},
      {"cut in front at a blank inside a sentence", "About", longBody, "", false},
      {"the snippet repeats the description", "A short cat", "A short  cat body.", "A short  cat body.", true},
      {"the description holds the snippet", "Long: the cat body. And more.", "the cat body.", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SearchQuery sq = wordsQuery("cat", {"cat"}, "cat", 0);
    const MySQLResults r = makeResult({"1", "http://a.example/", "Cat", c.description, c.body}, sq, textsToFind(sq), false,
                                      {"cat"});
    EXPECT_EQ(r.Body, bodySnippet(c.body, locateMatch(c.body, sq, textsToFind(sq))));  // Body keeps the JSON answer's snippet
    EXPECT_EQ(r.Description, c.description);
    EXPECT_EQ(r.DescriptionRepeated, c.repeated);
    // This case is recognised by the start of its name and leaves its expected snippet empty, so
    // renaming it would send it to the exact comparison below.
    if (std::string_view(c.what).starts_with("cut in front")) {
      EXPECT_TRUE(r.Snippet.starts_with("…")) << r.Snippet;
      EXPECT_TRUE(r.Snippet.ends_with("…")) << r.Snippet;
    } else {
      EXPECT_EQ(r.Snippet, c.snippet);
    }
    EXPECT_EQ(r.TitleMarks, (std::vector<MarkRange>{{0, 3}}));
    if (!r.Snippet.empty()) {
      // The size is asserted, not just expected, because the next line reads the first element.
      ASSERT_EQ(r.SnippetMarks.size(), 1u);
      // The offset is in bytes and includes a leading ellipsis, which takes three. With the 30
      // letters k and the hyphen, "cat" begins at 3 + 30 + 1 = 34.
      EXPECT_EQ(r.Snippet.substr(r.SnippetMarks[0].begin, 3), "cat");
    }
  }
  // The JSON answer gets none of it.
  const SearchQuery sq = wordsQuery("cat", {"cat"}, "cat", 0);
  // The word to mark is passed here as well, so the empty fields below come from the JSON flag and
  // not from a lack of words.
  const MySQLResults j = makeResult({"1", "u", "Cat", "A cat", "A cat body."}, sq, textsToFind(sq), true, {"cat"});
  EXPECT_TRUE(j.Snippet.empty());
  EXPECT_TRUE(j.TitleMarks.empty());
}

}  // namespace
}  // namespace tarn
