// The word analysis, run after the directive reader on q as typed, and checkformat.
#include "search/words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Runs typed queries through the directive reader and the word analysis, then compares the
// resulting SearchQuery with tables of expected values. analyse() does the two steps in that
// order; check() finds each expected field by name in the map from fields() and compares its
// text() rendering. checkformat is called directly, with its own pairs of input and output.
// Hostile and random inputs have no expected values, so checkProperties() tests relations between
// the fields of one record. The text() overloads choose the rendering by field type; a plain int
// field would be ambiguous between bool and int64_t and would not compile.
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(int64_t n) { return std::to_string(n); }
std::string text(const std::string& s) { return s; }
// A list as "<a><b><c>", so that empty elements show: "<>" is one empty element.
std::string text(const std::vector<std::string>& list) {
  // An empty list renders as "", which differs from "<>", so a table can tell "no elements" from
  // "one empty element".
  std::string out;
  for (const std::string& element : list) out += "<" + element + ">";
  return out;
}

// Every field of the record by its own name, rendered as text for the tables below.
const std::map<std::string, std::function<std::string(const SearchQuery&)>>& fields() {
// The key and the member access come from the same token, so a name in the tables cannot drift
// from the field it reads. A renamed member breaks the build here, while a stale name in a table
// fails at run time in check().
#define TARN_FIELD(name) {#name, [](const SearchQuery& sq) { return text(sq.name); }}
  // Built once, on the first call, and returned by reference. check() depends on that: it compares
  // an iterator from one call with end() from another, which is valid only within the same map.
  static const std::map<std::string, std::function<std::string(const SearchQuery&)>> all = {
      TARN_FIELD(query),
      TARN_FIELD(queryNoQuotes),
      TARN_FIELD(exactMatch),
      TARN_FIELD(queryNoQuotesOrFlags),
      TARN_FIELD(flags),
      TARN_FIELD(flagssetbyuser),
      TARN_FIELD(numRequiredWords),
      TARN_FIELD(requiredword),
      TARN_FIELD(words),
      TARN_FIELD(longestWord),
      TARN_FIELD(longestWordLength),
      TARN_FIELD(longestwordelementnum),
      TARN_FIELD(wordcount),
      TARN_FIELD(partialLocate),
      TARN_FIELD(locateWords),
      TARN_FIELD(reqwordQuery),
      TARN_FIELD(queryOriginal),
      TARN_FIELD(urlDetected),
      TARN_FIELD(isURL),
      TARN_FIELD(isURLlocate),
      TARN_FIELD(querywithrequiredword),
      TARN_FIELD(oneword),
      TARN_FIELD(queryWithQuotesAndFlags),
      TARN_FIELD(queryWithQuotes),
      TARN_FIELD(querytouse),
      TARN_FIELD(reqwordQuery_filtered),
      TARN_FIELD(querytouse_filtered),
      TARN_FIELD(queryWithQuotesAndFlags_filtered),
      TARN_FIELD(queryWithQuotes_filtered),
  };
#undef TARN_FIELD
  return all;
}

// The word analysis works in place on the record the directive reader returns, so the order is
// fixed. That is why "sqlit* !td" still counts as one word with a star. The filterHTTPS value is
// not looked at afterwards.
SearchQuery analyse(std::string_view q) {
  bool filterHTTPS = false;
  SearchQuery sq = readDirectives(q, false, filterHTTPS);
  analyseWords(sq);
  return sq;
}

// The value is written as text() renders it: "true" or "false" for a bool, decimal digits for a
// number, "<a><b>" for a list.
struct Expect {
  std::string field;
  std::string value;
};

// q as typed, and the fields whose values it fixes.
struct Case {
  std::string q;
  std::vector<Expect> expect;
};

// Analyses q once and tests the listed fields only; a field left out of a case is not checked at
// all.
void check(const Case& c) {
  SearchQuery sq = analyse(c.q);
  for (const Expect& e : c.expect) {
    SCOPED_TRACE("q = \"" + c.q + "\", field " + e.field);
    auto field = fields().find(e.field);
    // Must be an ASSERT: the next statement dereferences the iterator, which would be end() for an
    // unknown name. It leaves this function only, so the remaining fields of the case are skipped
    // but the caller goes on to its next case.
    ASSERT_NE(field, fields().end()) << "no such field";
    EXPECT_EQ(field->second(sq), e.value);
  }
}

// Words of three bytes or more get a "+" in reqwordQuery, so "a bc dog" gives "a bc +dog". On a
// tie for longest the first word wins: "three" beats "seven" at five bytes each, with index 2
// counted from zero. The longest word is then repeated as required at the end of querytouse.
TEST(AnalyseWords, PlainWords) {
  const Case cases[] = {
      {"red apple pie",
       {{"words", "<red><apple><pie>"},
        {"longestWord", "apple"},
        {"longestWordLength", "5"},
        {"longestwordelementnum", "1"},
        {"wordcount", "3"},
        {"partialLocate", "<apple>"},
        {"locateWords", "true"},
        {"reqwordQuery", "+red +apple +pie"},
        {"querywithrequiredword", "red apple pie +apple"},
        {"querytouse", "red apple pie +apple"},
        {"queryWithQuotes", "\"red apple pie\""},
        {"queryWithQuotesAndFlags", "\"red apple pie\""},
        {"oneword", "false"},
        {"exactMatch", "false"},
        {"urlDetected", "false"},
        {"isURL", ""},
        {"isURLlocate", ""}}},
      {"one two three four five six seven",
       {{"partialLocate", "<three><four><five>"},
        {"longestWord", "three"},
        {"longestwordelementnum", "2"},
        {"wordcount", "7"}}},
      // A word of the doubled form counts its apostrophes twice.
      {"it's a cat",
       {{"reqwordQuery", "+it''s a +cat"},
        {"querytouse", "it''s a cat +it''s"},
        {"querytouse_filtered", "its a cat +its"},
        {"reqwordQuery_filtered", "+its a +cat"},
        {"queryWithQuotes_filtered", "\"its a cat\""},
        {"longestWordLength", "5"}}},
      // Two spaces leave an empty word, which counts neither as a word nor as an element.
      {"big  cat",
       {{"words", "<big><><cat>"},
        {"wordcount", "2"},
        {"reqwordQuery", "+big  +cat"},
        {"querywithrequiredword", "big  cat +big"}}},
      {"a bc dog",
       {{"longestWord", "dog"}, {"longestwordelementnum", "2"}, {"reqwordQuery", "a bc +dog"}}},
  };
  for (const Case& c : cases) check(c);
}

// Operator words move to flags, each with a leading space, and leave the plain text. Once the user
// requires a word, querywithrequiredword stays empty and querytouse equals reqwordQuery. A "-"
// word in first place is no operator: "-foo bar" leaves flags empty and the plain text " bar",
// whose empty first element is skipped in longestwordelementnum, so "bar" has index 0. In
// "+foo-bar baz" requiredword keeps the full "foo-bar" although flags is cut to " +foo".
TEST(AnalyseWords, OperatorWords) {
  const Case cases[] = {
      {"cats +kitten -dog",
       {{"queryNoQuotesOrFlags", "cats"},
        {"flags", " +kitten -dog"},
        {"flagssetbyuser", "2"},
        {"numRequiredWords", "1"},
        {"requiredword", "kitten"},
        {"wordcount", "1"},
        {"reqwordQuery", "+cats +kitten -dog"},
        {"querytouse", "+cats +kitten -dog"},
        {"querywithrequiredword", ""},
        {"queryWithQuotesAndFlags", "\"cats\" +kitten -dog"},
        {"queryWithQuotes", "\"cats\""}}},
      {"-foo bar",
       {{"queryNoQuotesOrFlags", " bar"},
        {"words", "<><bar>"},
        {"wordcount", "1"},
        {"longestWord", "bar"},
        {"longestwordelementnum", "0"},
        {"flags", ""},
        {"flagssetbyuser", "0"},
        {"reqwordQuery", " +bar"},
        {"querytouse", "-foo bar"}}},
      {"+foo-bar baz",
       {{"requiredword", "foo-bar"},
        {"flags", " +foo"},
        {"queryNoQuotesOrFlags", " baz"},
        {"reqwordQuery", " +baz +foo"},
        {"querytouse", " +baz +foo"}}},
      {"+ab cd",
       {{"flags", " ab"},
        {"numRequiredWords", "1"},
        {"requiredword", "ab"},
        {"reqwordQuery", " cd ab"},
        {"querytouse", " cd ab"}}},
      // A lone "+" counts as an operator word but gives no required word; so does a
      // lone "-" after the first word.
      {"cat + -",
       {{"flags", " + -"},
        {"flagssetbyuser", "2"},
        {"numRequiredWords", "1"},
        {"requiredword", ""},
        {"queryNoQuotesOrFlags", "cat"}}},
      // The first word with "+" that is longer than one byte gives the required word.
      {"+ +x +yz", {{"requiredword", "x"}, {"numRequiredWords", "3"}}},
  };
  for (const Case& c : cases) check(c);
}

// The word list keeps hyphens, but the query texts follow the rules pinned in the Checkformat
// test. The text "foo-bar baz" with its longest word required becomes "foo bar baz +foo": the
// plain hyphen turns into a space and the required word is cut at its hyphen. A query without a
// space, such as "well-known", gets no longest word appended.
TEST(AnalyseWords, HyphenatedWords) {
  const Case cases[] = {
      {"foo-bar baz",
       {{"words", "<foo-bar><baz>"},
        {"longestWord", "foo-bar"},
        {"reqwordQuery", "+foo +baz"},
        {"querytouse", "foo bar baz +foo"}}},
      {"well-known",
       {{"queryNoQuotesOrFlags", "well-known"},
        {"querywithrequiredword", ""},
        {"querytouse", "well known"}}},
  };
  for (const Case& c : cases) check(c);
}

TEST(AnalyseWords, Addresses) {
  const Case cases[] = {
      {"http://Example.org/page",
       {{"urlDetected", "true"},
        {"query", "\"Example.org/page\""},
        {"queryNoQuotes", "Example.org/page"},
        {"isURL", "\"Example.org/page\""},
        {"isURLlocate", "http://Example.org/page"},
        {"queryWithQuotesAndFlags", "\"http://Example.org/page\""},
        {"querytouse", "\"Example.org/page\""},
        {"queryOriginal", "http://Example.org/page"},
        {"oneword", "true"}}},
      {"example.org -https",
       {{"flags", " -https"},
        {"urlDetected", "true"},
        {"isURL", "\"example.org -https\""},
        {"isURLlocate", "example.org"},
        {"queryWithQuotesAndFlags", "\"example.org\" -https"}}},
      {"HTTPS://a.org", {{"query", "\"a.org\""}, {"isURL", "\"a.org\""}}},
      {"Http://a.org", {{"query", "\"Http://a.org\""}}},
      // No second normalisation for an address: its hyphen stays.
      {"my-site.org", {{"urlDetected", "true"}, {"querytouse", "\"my-site.org\""}}},
      {"a.b c", {{"urlDetected", "false"}, {"isURL", ""}}},
      {"site:example.org", {{"urlDetected", "true"}, {"query", "\"example.org\""}}},
  };
  for (const Case& c : cases) check(c);
}

// A query under three code points gets a "*" appended and so becomes a prefix search; "ab" turns
// into "ab*" and "abc" is left alone. The count is taken after apostrophes are doubled, so "a'" is
// the three code points "a''" and gets no star. queryWithQuotes and queryOriginal do not receive
// the star.
TEST(AnalyseWords, ShortQueries) {
  const Case cases[] = {
      {"ab",
       {{"query", "ab*"},
        {"reqwordQuery", "ab*"},
        {"queryWithQuotesAndFlags", "ab*"},
        {"querytouse", "ab*"},
        {"queryWithQuotes", "\"ab\""},
        {"partialLocate", ""},
        {"queryOriginal", "ab"}}},
      // Two code points in four bytes are still short; an apostrophe counts twice.
      {"\xC3\xA9\xC3\xA9", {{"query", "\xC3\xA9\xC3\xA9*"}}},
      {"\xff\xfe", {{"query", "\xff\xfe*"}}},
      {"a'", {{"query", "a''"}, {"querytouse", "a''"}}},
      {"abc", {{"query", "abc"}}},
      {" ",
       {{"words", "<>"},
        {"wordcount", "0"},
        {"longestWord", ""},
        {"urlDetected", "false"},
        {"query", "*"},
        {"reqwordQuery", "*"},
        {"queryWithQuotesAndFlags", "*"},
        {"querytouse", "*"},
        {"queryWithQuotes", "\"\""}}},
  };
  for (const Case& c : cases) check(c);
}

// One word with "*" is a prefix in the texts of the short forms; every other query
// keeps its phrase.
TEST(AnalyseWords, OneWordPrefix) {
  // The star must stand outside double quotes, so the prefix form drops the quotes that the phrase
  // form has. "ab*" has three code points and keeps its single star, whereas "a*" has two and the
  // short-query rule adds another. Directives are gone before the words are counted, so
  // "site:example.org sqlit*" is still one word. In "+sqlit*" the word becomes a flag and the
  // phrase is left empty.
  const Case cases[] = {
      {"sqlit*",
       {{"queryWithQuotesAndFlags", "sqlit*"},
        {"queryWithQuotesAndFlags_filtered", "sqlit*"},
        {"querytouse", "sqlit*"},
        {"queryWithQuotes", "\"sqlit\""},
        {"queryNoQuotesOrFlags", "sqlit"},
        {"oneword", "true"}}},
      {"pg_stat_stat*", {{"queryWithQuotesAndFlags", "pg_stat_stat*"}}},
      {"it's*", {{"queryWithQuotesAndFlags", "it''s*"}, {"queryWithQuotesAndFlags_filtered", "its*"}}},
      {"ab*", {{"queryWithQuotesAndFlags", "ab*"}}},
      {"sqlit* !td", {{"queryWithQuotesAndFlags", "sqlit*"}}},
      {"site:example.org sqlit*", {{"queryWithQuotesAndFlags", "sqlit*"}}},
      // Two code points: the short-query rule, as before.
      {"a*", {{"queryWithQuotesAndFlags", "a**"}}},
      // Not one plain word followed by one "*": the phrase, as before.
      {"python asyn*", {{"queryWithQuotesAndFlags", "\"python asyn\""}}},
      {"sql*ite", {{"queryWithQuotesAndFlags", "\"sqlite\""}}},
      {"sqlit**", {{"queryWithQuotesAndFlags", "\"sqlit\""}}},
      {"*sqlit", {{"queryWithQuotesAndFlags", "\"sqlit\""}}},
      {"+sqlit*", {{"queryWithQuotesAndFlags", "\"\" +sqlit"}}},
      {"~sqlit*", {{"queryWithQuotesAndFlags", "\"~sqlit\""}}},
      {"\"sqlit*\"", {{"exactMatch", "true"}, {"queryWithQuotesAndFlags", "\"sqlit*\""}}},
      {"sqlite.org*", {{"urlDetected", "true"}, {"queryWithQuotesAndFlags", "\"sqlite.org\""}}},
  };
  for (const Case& c : cases) check(c);
}

// A word containing "c++" in either case sets exactMatch without any quotes typed, and adds
// "+programming" to queryWithQuotesAndFlags. Exact queries keep their hyphens in querytouse:
// "learn-c++ now" stays as typed, where "foo-bar baz" would be split. With a typed phrase,
// querytouse keeps the user's own quotes, while queryWithQuotesAndFlags wraps all the words in one
// phrase.
TEST(AnalyseWords, CPlusPlusAndPhrases) {
  const Case cases[] = {
      {"c++ tutorial",
       {{"exactMatch", "true"},
        {"queryWithQuotesAndFlags", "\"c++ tutorial\" +programming +tutorial"},
        {"querytouse", "c++ tutorial +tutorial"}}},
      {"C++", {{"exactMatch", "true"}, {"queryWithQuotesAndFlags", "\"C++\" +programming"}}},
      // The longest word joins only when the query has a space.
      {"libc++", {{"queryWithQuotesAndFlags", "\"libc++\" +programming"}}},
      {"learn-c++ now", {{"exactMatch", "true"}, {"querytouse", "learn-c++ now +learn-c++"}}},
      {"\"red fox\" den",
       {{"exactMatch", "true"},
        {"queryNoQuotesOrFlags", "red fox den"},
        {"longestWord", "red"},
        {"querytouse", "\"red fox\" den +red"},
        {"queryWithQuotesAndFlags", "\"red fox den\""}}},
  };
  for (const Case& c : cases) check(c);
}

TEST(Checkformat, Cases) {
  // Spaces separate the words and survive even when a word vanishes: "x  +ab-cd  y" keeps both
  // pairs, giving four spaces. A "+" word is cut at its first hyphen, and what remains must have
  // at least three letters or the whole word goes, as with "+ab-cd". Without a hyphen a short word
  // loses only its "+", so "+ab" gives "ab". A word that starts with "-" keeps its hyphens. In a
  // phrase the hyphens stay up to the word with the closing quote, which is split again.
  struct FormatCase {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain words", "plain words"},
      {"foo-bar", "foo bar"},
      {"-foo-bar", "-foo-bar"},
      {"a+b", "a+b"},
      {" +kitten -dog", " +kitten -dog"},
      {"x  +ab-cd  y", "x    y"},
      {"well-known +e-mail", "well known "},
      {"\"foo-bar baz-qux\"", "\"foo-bar baz qux\""},
      // A word holding both double quotes counts once: the words after it count as inside.
      {"\"a-b\" c-d", "\"a-b\" c-d"},
      {"+foo-bar", "+foo"},
      {"+foo-bar-baz", "+foo"},
      {"+ab-cd", ""},
      {"+ab", "ab"},
      {"+a", "a"},
      {"+", "+"},
      {"+abc", "+abc"},
      {"-ab", "-ab"},
      {"+abc-", "+abc"},
      // Inside a phrase a required hyphenated word is still cut.
      {"\"x +foo-bar y\"", "\"x +foo y\""},
  };
  for (const FormatCase& c : cases)
    EXPECT_EQ(checkformat(c.in), c.out) << "input \"" << c.in << "\"";
}

// Properties that hold for any q: no crash, the counts agree with the lists, and the
// _filtered texts carry no apostrophe.
void checkProperties(const std::string& q) {
  SearchQuery sq = analyse(q);
  const std::string& plain = sq.queryNoQuotesOrFlags;
  // The plain text is split at each space, so n spaces give n + 1 elements: "big  cat" has two
  // spaces and three elements, and an empty text has one empty element. The cast matches the
  // signed result of std::count to the unsigned size().
  EXPECT_EQ(sq.words.size(), static_cast<size_t>(std::count(plain.begin(), plain.end(), ' ')) + 1);
  // Empty elements stay in the list but are not counted, so wordcount may be smaller than
  // words.size().
  EXPECT_EQ(sq.wordcount, std::count_if(sq.words.begin(), sq.words.end(),
                                        [](const std::string& w) { return !w.empty(); }));
  // The length is in bytes of the stored form, doubled apostrophes included: "it''s" gives 5.
  EXPECT_EQ(sq.longestWordLength, static_cast<int64_t>(sq.longestWord.size()));
  // The cap holds whatever the number of words, which the inputs of 100 KiB put to the test.
  EXPECT_LE(sq.partialLocate.size(), 5u);
  EXPECT_EQ(sq.locateWords, !sq.partialLocate.empty());
  // Each required word is also counted as an operator word; "cats +kitten -dog" gives 1 and 2.
  EXPECT_LE(sq.numRequiredWords, sq.flagssetbyuser);
  for (const std::string* filtered :
       {&sq.reqwordQuery_filtered, &sq.querytouse_filtered, &sq.queryWithQuotesAndFlags_filtered,
        &sq.queryWithQuotes_filtered})
    EXPECT_EQ(filtered->find('\''), std::string::npos);
  // Tested in one direction only: without an address both fields are empty, but nothing is claimed
  // about them when one is detected.
  if (!sq.urlDetected) {
    EXPECT_TRUE(sq.isURL.empty());
    EXPECT_TRUE(sq.isURLlocate.empty());
  }
}

TEST(AnalyseWords, HostileInputs) {
  // Covers malformed and truncated UTF-8, lone operators, embedded NUL bytes and long runs of one
  // byte. The string with NULs passes its length of 11 explicitly, because construction from the
  // bare literal would stop at the first NUL and leave just "a".
  const std::string cases[] = {
      "",
      " ",
      "'",
      "+",
      "-",
      "\"",
      "+-",
      "\xff\xfe\x80 +\xc3-\xe2\x82 'x",
      "'site:x",
      std::string("a\0+b\0-c 'd\0", 11),
      std::string(1, '\0'),
      std::string(100 * 1024, 'a'),
      std::string(100 * 1024, ' '),
      std::string(100 * 1024, '\''),
      std::string(100 * 1024, '+'),
      std::string(100 * 1024, '-'),
  };
  for (const std::string& q : cases) {
    // Reports the size instead of the text, since q can be 100 KiB long.
    SCOPED_TRACE("q of " + std::to_string(q.size()) + " bytes");
    checkProperties(q);
  }
  std::string mixed;
  // Repeats one address piece followed by two operator pieces, so that hyphens, apostrophes and
  // unbalanced double quotes meet in one long query. Each piece has 11 bytes, and the loop ends at
  // the first size of 102400 or more, which is 102410.
  for (int i = 0; mixed.size() < 100 * 1024; ++i) mixed += (i % 3 ? "+ab-cd 'x\" " : "w-w.org -- ");
  checkProperties(mixed);
}

TEST(AnalyseWords, RandomTokenSequences) {
  // Fragments rather than whole queries, so that joining them yields half-formed schemes,
  // directives and phrases. The NUL token needs the count constructor, because the literal "\0"
  // would give an empty string.
  const std::string tokens[] = {" ", "  ", "+", "-", "'", "\"", "*", ".", "a", "ab", "word",
                                "c++", "C++", "http://", "https://", "site:", "!td", "-https",
                                "\xff", std::string(1, '\0'), "\xC3\xA9"};
  // The fixed seed makes a failure repeatable. The output of mt19937 is set by the standard, and
  // taking remainders avoids the library distributions, whose results may differ between
  // implementations. Adding or reordering tokens changes the sequences that are tested.
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string q;
    // From 0 to 11 tokens, so the empty query comes up as well.
    int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) q += tokens[rng() % std::size(tokens)];
    SCOPED_TRACE("q = \"" + q + "\"");
    checkProperties(q);
  }
}

}  // namespace
}  // namespace tarn
