/*
 * Checks the SQL that replicaIdStatement, localStatement and localMatchCount build from a
 * SearchQuery, without running it on a server. Hand-filled records stand for the kinds of query,
 * and a FanoutOutcome decides whether the local statement reads an id list or does its own
 * full-text search. Each result is compared by form, text and bound values. The rule behind many
 * of the tests is that request texts are bound as parameters and do not appear in the SQL, so the
 * "?" marks must equal the parameters in number. The last tests cover the tiered plans, which
 * split the ranking into parts.
 */
#include "search/statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace tarn {
namespace {

using Form = SearchStatement::Form;
using Params = std::vector<std::string>;

// A record as the word analysis leaves it for a query of plain words, no apostrophe.
SearchQuery plainWords() {
  // Three words and no exact match give the long form on both the replica and the local side.
  SearchQuery sq;
  sq.query = "red apple pie";
  sq.queryNoQuotes = "red apple pie";
  sq.queryNoQuotesOrFlags = "red apple pie";
  sq.words = {"red", "apple", "pie"};
  sq.wordcount = 3;
  // The id-list form binds one LOCATE value for each entry here, after the other ranking values.
  sq.partialLocate = {"apple"};
  sq.locateWords = true;
  sq.reqwordQuery = "+red +apple +pie";
  sq.queryWithQuotesAndFlags = "\"red apple pie\"";
  sq.queryWithQuotes = "\"red apple pie\"";
  sq.querytouse = "red apple pie +apple";
  // The replica statements bind the _filtered texts and the local ones the unfiltered. They are
  // equal here because the query holds no apostrophe.
  sq.reqwordQuery_filtered = sq.reqwordQuery;
  sq.querytouse_filtered = sq.querytouse;
  sq.queryWithQuotesAndFlags_filtered = sq.queryWithQuotesAndFlags;
  sq.queryWithQuotes_filtered = sq.queryWithQuotes;
  return sq;
}

// An exact match with no partial words: both sides take the short form, and the id-list ranking
// has no branch for partial matches.
SearchQuery quotedPhrase() {
  SearchQuery sq;
  sq.query = "\"red fox\"";
  sq.queryNoQuotes = "red fox";
  sq.exactMatch = true;
  sq.queryNoQuotesOrFlags = "red fox";
  sq.wordcount = 2;
  sq.reqwordQuery = "+red +fox";
  sq.queryWithQuotesAndFlags = "\"red fox\"";
  sq.queryWithQuotes = "\"red fox\"";
  sq.querytouse = "\"red fox\" +red";
  sq.reqwordQuery_filtered = sq.reqwordQuery;
  sq.querytouse_filtered = sq.querytouse;
  sq.queryWithQuotesAndFlags_filtered = sq.queryWithQuotesAndFlags;
  sq.queryWithQuotes_filtered = sq.queryWithQuotes;
  return sq;
}

// Changes only the texts that carry the operator. queryNoQuotesOrFlags and queryWithQuotes stay
// "red fox", which is what the id-list form and the phrase branches of the long form bind. This is
// the one record here whose two sides differ in form: long on the replica, short locally.
SearchQuery phraseWithExcludedWord() {
  SearchQuery sq = quotedPhrase();
  sq.query = "\"red fox\" -den";
  sq.queryNoQuotes = "red fox -den";
  sq.flags = " -den";
  sq.flagssetbyuser = 1;
  sq.reqwordQuery = "+red +fox -den";
  sq.queryWithQuotesAndFlags = "\"red fox\" -den";
  sq.querytouse = "\"red fox\" -den +red";
  // The copies must be made again after their sources change, or they would keep the texts without
  // "-den" that quotedPhrase() put there.
  sq.reqwordQuery_filtered = sq.reqwordQuery;
  sq.querytouse_filtered = sq.querytouse;
  sq.queryWithQuotesAndFlags_filtered = sq.queryWithQuotesAndFlags;
  return sq;
}

// One word takes the short form even though exactMatch is not set. Its partial word adds a fifth
// value to the id-list form, where the quoted phrase binds four.
SearchQuery singleWord() {
  SearchQuery sq;
  sq.query = "kittens";
  sq.queryNoQuotes = "kittens";
  sq.queryNoQuotesOrFlags = "kittens";
  sq.wordcount = 1;
  sq.partialLocate = {"kittens"};
  sq.oneword = true;
  sq.reqwordQuery = "+kittens";
  sq.queryWithQuotesAndFlags = "\"kittens\"";
  sq.queryWithQuotes = "\"kittens\"";
  sq.querytouse = "kittens";
  sq.reqwordQuery_filtered = sq.reqwordQuery;
  sq.querytouse_filtered = sq.querytouse;
  sq.queryWithQuotesAndFlags_filtered = sq.queryWithQuotesAndFlags;
  sq.queryWithQuotes_filtered = sq.queryWithQuotes;
  return sq;
}

// An address query holding an apostrophe: the url phrase keeps it, doubled.
SearchQuery addressQuery() {
  SearchQuery sq;
  sq.query = "\"o''neil.org\"";
  sq.queryNoQuotes = "o''neil.org";
  sq.queryNoQuotesOrFlags = "o''neil.org";
  sq.wordcount = 1;
  sq.partialLocate = {"o''neil.org"};
  sq.urlDetected = true;
  // Bound for the url branch on both sides. It has no filtered twin, so the replica statement
  // binds "o'neil.org" for the url but "oneil.org" for tags and title.
  sq.isURL = "\"o''neil.org\"";
  sq.isURLlocate = "o''neil.org";
  sq.oneword = true;
  sq.reqwordQuery = "+o''neil.org";
  sq.queryWithQuotesAndFlags = "\"o''neil.org\"";
  sq.queryWithQuotes = "\"o''neil.org\"";
  sq.querytouse = sq.query;
  // The replica texts lose the apostrophe altogether, while the local ones keep it doubled until
  // the statement collapses the pair.
  sq.reqwordQuery_filtered = "+oneil.org";
  sq.querytouse_filtered = "\"oneil.org\"";
  sq.queryWithQuotesAndFlags_filtered = "\"oneil.org\"";
  sq.queryWithQuotes_filtered = "\"oneil.org\"";
  return sq;
}

// No word is left once the flagged ones are taken out, so the quoted text is an empty pair of
// quotes followed by the flags. queryNoQuotesOrFlags keeps its default, and the id-list form binds
// four empty texts.
SearchQuery everyWordFlagged() {
  SearchQuery sq;
  sq.query = "+cats -dogs";
  sq.queryNoQuotes = "+cats -dogs";
  sq.flags = " +cats -dogs";
  sq.flagssetbyuser = 2;
  sq.numRequiredWords = 1;
  sq.requiredword = "cats";
  sq.words = {""};
  sq.reqwordQuery = " +cats -dogs";
  sq.queryWithQuotesAndFlags = "\"\" +cats -dogs";
  sq.queryWithQuotes = "\"\"";
  sq.querytouse = " +cats -dogs";
  sq.reqwordQuery_filtered = sq.reqwordQuery;
  sq.querytouse_filtered = sq.querytouse;
  sq.queryWithQuotesAndFlags_filtered = sq.queryWithQuotesAndFlags;
  sq.queryWithQuotes_filtered = sq.queryWithQuotes;
  return sq;
}

// "it's a cat site:o'neil.org": the local texts hold doubled apostrophes, the replica
// texts none, and the site text is doubled.
SearchQuery apostropheWithSite() {
  SearchQuery sq;
  sq.query = "it''s a cat";
  sq.queryNoQuotes = "it''s a cat";
  sq.siteURL = "o''neil.org";
  // The LIKE pattern is built from this entry, not from siteURL: FiltersFollowListOrder sets no
  // siteURL and still gets its pattern. The doubled apostrophe is collapsed on both sides, giving
  // "%o'neil.org%" for the replica as well.
  sq.additions = {{Addition::Kind::Site, "o''neil.org", 0}};
  sq.queryNoQuotesOrFlags = "it''s a cat";
  sq.wordcount = 3;
  sq.partialLocate = {"it''s"};
  sq.reqwordQuery = "+it''s a +cat";
  sq.queryWithQuotesAndFlags = "\"it''s a cat\"";
  sq.queryWithQuotes = "\"it''s a cat\"";
  sq.querytouse = "it''s a cat +it''s";
  sq.reqwordQuery_filtered = "+its a +cat";
  sq.querytouse_filtered = "its a cat +its";
  sq.queryWithQuotesAndFlags_filtered = "\"its a cat\"";
  sq.queryWithQuotes_filtered = "\"its a cat\"";
  return sq;
}

// The default outcome makes localStatement fall back to its full-text form.
FanoutOutcome noFanout() { return {}; }

// All three servers counted and no failure, which is what the id-list form requires. The statement
// then takes its OFFSET from rangeOffset and ignores the offset passed to it.
FanoutOutcome completeFanout(std::string idList, int64_t rangeOffset = 0) {
  FanoutOutcome f;
  f.noservers = false;
  f.numServers = 3;
  f.serverCount = 3;
  f.idList = std::move(idList);
  f.rangeOffset = rangeOffset;
  return f;
}

// Usable as a count of parameters only as long as no literal in the SQL contains a "?" itself.
size_t placeholders(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '?'));
}

// A collapsed pair is not looked at again. In "'''" the first two become one and the third stays,
// giving two; four also give two. The case with a zero byte passes its length so that the string
// does not end there.
TEST(CollapseApostrophes, CollapsesPairsLeftToRight) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"'", "'"},
      {"''", "'"},
      {"'''", "''"},
      {"''''", "''"},
      {"it''s", "it's"},
      {"a''b''c", "a'b'c"},
      {std::string("x\0''y", 5), std::string("x\0'y", 4)},
      {"no quotes", "no quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapseApostrophes(c.in), c.out);
  }
}

// A lone backtick becomes four: the outer pair and the doubled one inside. Doubling is what keeps
// the name in the DROP TABLE case from ending early; other characters, quotes included, pass
// through unchanged.
TEST(QuoteIdentifier, BackticksAroundAndDoubledInside) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"shard1", "`shard1`"},
      {"", "``"},
      {"`", "````"},
      {"a`b", "`a``b`"},
      {"t`; DROP TABLE tindex; -- ", "`t``; DROP TABLE tindex; -- `"},
      {"a b'c\"d", "`a b'c\"d`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteIdentifier(c.in), c.out);
  }
}

// The five forms written out whole, each with every kind of filter, so the columns,
// weights, branch order and placement of the values are pinned down.
TEST(Statements, FullTextsOfEveryForm) {
  // Holds a single "?", for the site. The filters stand between the main match and the ranking, so
  // the site pattern is bound right after the main text.
  const std::string filters =
      " AND enable = '1' AND url LIKE ? AND date > NOW() - INTERVAL 7 DAY"
      " AND worksafe = '1' AND http = '1'";
  const std::vector<Addition> all = {{Addition::Kind::Site, "ex''s.org", 0},
                                     {Addition::Kind::TimeWindow, "", 7},
                                     {Addition::Kind::Worksafe, "", 0},
                                     {Addition::Kind::HttpOnly, "", 0}};
  const std::string m = " IN BOOLEAN MODE)";

  SearchQuery words = plainWords();
  words.additions = all;
  // The backtick in the table name shows that the name goes through the same quoting as
  // quoteIdentifier() gives.
  SearchStatement replicaLong = replicaIdStatement("shard`1", "4", "8", words, SearchPlan::Plain);
  EXPECT_EQ(replicaLong.text,
            "SELECT id FROM `shard``1` WHERE MATCH(tags, body, description, title, url) AGAINST(?" +
                m + filters + " ORDER BY CASE WHEN MATCH(tags) AGAINST(?" + m +
                " THEN 30 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 20 WHEN MATCH(body) AGAINST(?" + m + " OR MATCH(description) AGAINST(?" +
                m + " THEN 15 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 14 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 13 END DESC, id DESC LIMIT 4 OFFSET 8");
  // Index 0 is the main text. The doubled apostrophe of the addition is one here, because a bound
  // value needs no SQL escaping.
  EXPECT_EQ(replicaLong.params[1], "%ex's.org%");

  // Filters and ranking are the same as on the replica. Only the columns, the table and the page
  // differ.
  SearchStatement localLong = localStatement(words, noFanout(), "12", "24", SearchPlan::Plain);
  EXPECT_EQ(localLong.text,
            "SELECT id, url, title, description, body FROM tindex WHERE MATCH(tags, body, "
            "description, title, url) AGAINST(?" +
                m + filters + " ORDER BY CASE WHEN MATCH(tags) AGAINST(?" + m +
                " THEN 30 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 20 WHEN MATCH(body) AGAINST(?" + m + " OR MATCH(description) AGAINST(?" +
                m + " THEN 15 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 14 WHEN MATCH(title) AGAINST(?" + m +
                " THEN 13 END DESC, id DESC LIMIT 12 OFFSET 24");

  SearchQuery address = addressQuery();
  address.additions = all;
  // The CASE has no ELSE, so a row that meets the main condition but none of the branches gets
  // NULL, which MySQL sorts last in descending order. The weight 25 branch is there because the
  // query is an address.
  const std::string shortRanking = " ORDER BY CASE WHEN MATCH(tags) AGAINST(?" + m +
                                   " THEN 30 WHEN MATCH(url) AGAINST(?" + m +
                                   " THEN 25 WHEN MATCH(title) AGAINST(?" + m +
                                   " THEN 20 END DESC, id DESC";
  EXPECT_EQ(replicaIdStatement("s", "12", "0", address, SearchPlan::Plain).text,
            "SELECT id FROM `s` WHERE MATCH(tags, body, description, title, url) AGAINST(?" + m +
                filters + shortRanking + " LIMIT 12 OFFSET 0");
  EXPECT_EQ(localStatement(address, noFanout(), "12", "0", SearchPlan::Plain).text,
            "SELECT id, url, title, description, body FROM tindex WHERE MATCH(tags, body, "
            "description, title, url) AGAINST(?" +
                m + filters + shortRanking + " LIMIT 12 OFFSET 0");

  // Two partial words widen the weight 10 branch to two LOCATE tests joined by OR. The offset
  // passed below is 24, yet the text ends in OFFSET 2, the rangeOffset of the fan-out.
  address.partialLocate = {"one", "two"};
  EXPECT_EQ(localStatement(address, completeFanout("5,9,12", 2), "12", "24", SearchPlan::Plain).text,
            "SELECT id, url, title, description, body FROM tindex WHERE id IN (5,9,12)" +
                filters +
                " ORDER BY CASE WHEN LOCATE(?, tags) > 0 THEN 30 WHEN LOCATE(?, url) > 0 THEN 25"
                " WHEN LOCATE(?, title) > 0 THEN 20"
                " WHEN LOCATE(?, body) > 0 OR LOCATE(?, description) > 0 THEN 15"
                " WHEN LOCATE(?, title) > 0 OR LOCATE(?, title) > 0 THEN 10"
                " END DESC, id DESC LIMIT 12 OFFSET 2");
}

// For each kind of query: the form each rule picks and the values bound, in order.
TEST(Statements, FormsAndBoundValuesByQueryKind) {
  // One record with the outcome of three statements: the replica's, the local one without a
  // fan-out, and the local one with an id list. In the long form the values run main text, site,
  // tags, title, body, description, then two more title tests. The replica's main text is the one
  // with "+" on the words, while the local one is the looser querytouse.
  struct Case {
    const char* name;
    SearchQuery sq;
    Form replicaForm;
    Params replicaParams;
    Form localForm;
    Params localParams;
    Params idListParams;
  } cases[] = {
      {"plain words", plainWords(), Form::ReplicaLong,
       {"+red +apple +pie", "\"red apple pie\"", "\"red apple pie\"", "\"red apple pie\"",
        "\"red apple pie\"", "+red +apple +pie", "red apple pie +apple"},
       Form::LocalLong,
       {"red apple pie +apple", "\"red apple pie\"", "\"red apple pie\"", "\"red apple pie\"",
        "\"red apple pie\"", "+red +apple +pie", "red apple pie +apple"},
       {"red apple pie", "red apple pie", "red apple pie", "red apple pie", "apple"}},
      {"quoted phrase", quotedPhrase(), Form::ReplicaShort,
       {"\"red fox\"", "\"red fox\"", "\"red fox\""}, Form::LocalShort,
       {"\"red fox\"", "\"red fox\"", "\"red fox\""},
       {"red fox", "red fox", "red fox", "red fox"}},
      {"phrase and excluded word", phraseWithExcludedWord(), Form::ReplicaLong,
       {"+red +fox -den", "\"red fox\"", "\"red fox\"", "\"red fox\"", "\"red fox\"",
        "+red +fox -den", "\"red fox\" -den +red"},
       Form::LocalShort,
       {"\"red fox\" -den", "\"red fox\" -den", "\"red fox\" -den"},
       {"red fox", "red fox", "red fox", "red fox"}},
      {"single word", singleWord(), Form::ReplicaShort,
       {"\"kittens\"", "\"kittens\"", "\"kittens\""}, Form::LocalShort,
       {"\"kittens\"", "\"kittens\"", "\"kittens\""},
       {"kittens", "kittens", "kittens", "kittens", "kittens"}},
      {"address with apostrophe", addressQuery(), Form::ReplicaShort,
       {"\"oneil.org\"", "\"oneil.org\"", "\"o'neil.org\"", "\"oneil.org\""}, Form::LocalShort,
       {"\"o'neil.org\"", "\"o'neil.org\"", "\"o'neil.org\"", "\"o'neil.org\""},
       {"o'neil.org", "o'neil.org", "o'neil.org", "o'neil.org", "o'neil.org", "o'neil.org"}},
      {"every word flagged", everyWordFlagged(), Form::ReplicaShort,
       {"\"\" +cats -dogs", "\"\" +cats -dogs", "\"\" +cats -dogs"}, Form::LocalShort,
       {"\"\" +cats -dogs", "\"\" +cats -dogs", "\"\" +cats -dogs"}, {"", "", "", ""}},
      {"apostrophe and site", apostropheWithSite(), Form::ReplicaLong,
       {"+its a +cat", "%o'neil.org%", "\"its a cat\"", "\"its a cat\"", "\"its a cat\"",
        "\"its a cat\"", "+its a +cat", "its a cat +its"},
       Form::LocalLong,
       {"it's a cat +it's", "%o'neil.org%", "\"it's a cat\"", "\"it's a cat\"",
        "\"it's a cat\"", "\"it's a cat\"", "+it's a +cat", "it's a cat +it's"},
       {"%o'neil.org%", "it's a cat", "it's a cat", "it's a cat", "it's a cat", "it's"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchStatement replica = replicaIdStatement("shard", "12", "0", c.sq, SearchPlan::Plain);
    EXPECT_EQ(replica.form, c.replicaForm);
    EXPECT_EQ(replica.params, c.replicaParams);

    SearchStatement local = localStatement(c.sq, noFanout(), "12", "0", SearchPlan::Plain);
    EXPECT_EQ(local.form, c.localForm);
    EXPECT_EQ(local.params, c.localParams);

    // The same record with a complete fan-out. The id-list form has no main text to bind, since
    // the ids already are the matches, so its values start with the site pattern or the first
    // ranking text.
    SearchStatement ids = localStatement(c.sq, completeFanout("1,2"), "12", "0", SearchPlan::Plain);
    EXPECT_EQ(ids.form, Form::IdList);
    EXPECT_EQ(ids.params, c.idListParams);

    // A missing or extra value would shift each later one to the wrong placeholder, so the two
    // counts are compared for all three statements.
    for (const SearchStatement* st : {&replica, &local, &ids}) {
      EXPECT_EQ(placeholders(st->text), st->params.size());
    }
  }
}

TEST(Statements, UrlBranchOnlyForAddresses) {
  EXPECT_NE(replicaIdStatement("s", "1", "0", addressQuery(), SearchPlan::Plain).text.find("MATCH(url)"),
            std::string::npos);
  EXPECT_NE(localStatement(addressQuery(), completeFanout("3"), "12", "0", SearchPlan::Plain).text.find("LOCATE(?, url)"),
            std::string::npos);
  for (const SearchQuery& sq : {singleWord(), quotedPhrase(), everyWordFlagged()}) {
    SCOPED_TRACE(sq.query);
    // The main match lists url as its last column, written " url)", so searching for "(url)" finds
    // the ranking branch alone.
    EXPECT_EQ(replicaIdStatement("s", "1", "0", sq, SearchPlan::Plain).text.find("(url)"), std::string::npos);
    EXPECT_EQ(localStatement(sq, noFanout(), "12", "0", SearchPlan::Plain).text.find("(url)"), std::string::npos);
    EXPECT_EQ(localStatement(sq, completeFanout("3"), "12", "0", SearchPlan::Plain).text.find("LOCATE(?, url)"),
              std::string::npos);
  }
}

TEST(Statements, NoPartialBranchWithoutPartialWords) {
  SearchQuery sq = quotedPhrase();
  // Guards the fixture: if the phrase gained a partial word, the checks below would no longer test
  // what they are meant to.
  ASSERT_TRUE(sq.partialLocate.empty());
  SearchStatement st = localStatement(sq, completeFanout("3"), "12", "0", SearchPlan::Plain);
  EXPECT_EQ(st.text.find("THEN 10"), std::string::npos);
  EXPECT_NE(st.text.find("THEN 15 END DESC, id DESC"), std::string::npos);
}

// The id list serves only a complete fan-out without failure whose ids are
// plain digits and commas; every other outcome falls back to the local full-text form.
TEST(Statements, IdListOnlyAfterCompleteFanout) {
  // noservers follows from the server count, so a case cannot contradict itself there. Each
  // failing case differs from a complete outcome in one respect: the counts, the failure flag or
  // the id list.
  auto outcome = [](int64_t num, int64_t count, bool fail, std::string ids) {
    FanoutOutcome f;
    f.noservers = num == 0;
    f.numServers = num;
    f.serverCount = count;
    f.repsearchfail = fail;
    f.idList = std::move(ids);
    return f;
  };
  struct Case {
    const char* name;
    FanoutOutcome fan;
    Form form;
  } cases[] = {
      {"complete", outcome(3, 3, false, "5,9,12"), Form::IdList},
      {"one id", outcome(1, 1, false, "7"), Form::IdList},
      {"no servers", outcome(0, 0, false, ""), Form::LocalLong},
      {"incomplete", outcome(4, 3, false, "5,9"), Form::LocalLong},
      {"failed replica", outcome(3, 3, true, "5,9"), Form::LocalLong},
      {"empty id list", outcome(2, 2, false, ""), Form::LocalLong},
      {"leading comma", outcome(2, 2, false, ",5"), Form::LocalLong},
      {"trailing comma", outcome(2, 2, false, "5,"), Form::LocalLong},
      {"empty element", outcome(2, 2, false, "5,,9"), Form::LocalLong},
      {"failure marker", outcome(2, 2, false, "5e"), Form::LocalLong},
      {"sql in id list", outcome(2, 2, false, "1) OR (1=1"), Form::LocalLong},
      {"blank in id list", outcome(2, 2, false, "1, 2"), Form::LocalLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchStatement st = localStatement(plainWords(), c.fan, "12", "0", SearchPlan::Plain);
    EXPECT_EQ(st.form, c.form);
    if (c.form == Form::IdList) {
      // The ids are written into the SQL as they are and not bound, which is why anything but
      // digits separated by single commas has to be turned down.
      EXPECT_NE(st.text.find("WHERE id IN (" + c.fan.idList + ") AND"), std::string::npos);
    } else {
      // The bracket matters in this search, because the full-text forms contain " IN BOOLEAN
      // MODE".
      EXPECT_EQ(st.text.find(" IN ("), std::string::npos);
    }
  }
}

TEST(Statements, PageNumbersWrittenAsGiven) {
  // Limit and offset arrive as text and are written into the SQL. An optional minus followed by
  // digits is kept, so "-12" stays; anything else, including an empty text, a lone "-" or "+3",
  // becomes -1.
  struct Case {
    const char* lim;
    const char* offset;
    const char* tail;
  } cases[] = {
      {"12", "0", " LIMIT 12 OFFSET 0"},
      {"12", "12", " LIMIT 12 OFFSET 12"},  // the second page without a fan-out
      {"12", "-12", " LIMIT 12 OFFSET -12"},
      {"12", "12; DROP TABLE tindex", " LIMIT 12 OFFSET -1"},
      {"", "", " LIMIT -1 OFFSET -1"},
      {"-", "+3", " LIMIT -1 OFFSET -1"},
      {"1 2", "0x10", " LIMIT -1 OFFSET -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lim) + " / " + c.offset);
    // Covers the long local, short local and long replica forms, which have to end in the same
    // way.
    for (const SearchStatement& st : {localStatement(plainWords(), noFanout(), c.lim, c.offset, SearchPlan::Plain),
                                localStatement(singleWord(), noFanout(), c.lim, c.offset, SearchPlan::Plain),
                                replicaIdStatement("s", c.lim, c.offset, plainWords(), SearchPlan::Plain)}) {
      // Without this stop, a text shorter than the tail would make the subtraction below wrap
      // around and substr() throw.
      ASSERT_GE(st.text.size(), std::string(c.tail).size());
      EXPECT_EQ(st.text.substr(st.text.size() - std::string(c.tail).size()), c.tail);
    }
  }
  // A negative rangeOffset is written as given too, and the requested 24 again plays no part.
  SearchStatement ids = localStatement(plainWords(), completeFanout("4", -2), "12", "24", SearchPlan::Plain);
  EXPECT_TRUE(ids.text.ends_with(" LIMIT 12 OFFSET -2")) << ids.text;
}

TEST(Statements, FiltersFollowListOrder) {
  SearchQuery sq = singleWord();
  // The list order is the order in the SQL, after the fixed enable test. Only the site entry binds
  // a value; the day count is an integer and goes straight into the text.
  sq.additions = {{Addition::Kind::Site, "a_c", 0},
                  {Addition::Kind::TimeWindow, "", 365},
                  {Addition::Kind::HttpOnly, "", 0}};
  SearchStatement st = localStatement(sq, noFanout(), "12", "0", SearchPlan::Plain);
  EXPECT_NE(st.text.find(") AND enable = '1' AND url LIKE ? AND date > NOW() - INTERVAL 365 DAY"
                         " AND http = '1' ORDER BY"),
            std::string::npos)
      << st.text;
  // Main text, site pattern, tags and title. A single word that is no address has no url branch.
  ASSERT_EQ(st.params.size(), 4u);
  EXPECT_EQ(st.params[1], "%a_c%");  // "_" stays a wildcard

  for (int days : {1, 7, 30}) {
    sq.additions = {{Addition::Kind::TimeWindow, "", days}};
    EXPECT_NE(localStatement(sq, noFanout(), "12", "0", SearchPlan::Plain)
                  .text.find(" AND date > NOW() - INTERVAL " + std::to_string(days) + " DAY "),
              std::string::npos);
  }

  // The enable test does not depend on the additions and stays when the list is empty.
  sq.additions.clear();
  EXPECT_NE(localStatement(sq, noFanout(), "12", "0", SearchPlan::Plain).text.find(") AND enable = '1' ORDER BY"),
            std::string::npos);
}

// The count of matches has the local full-text statement's row filter, with its bound
// values (the main text first, then the site pattern), and no ranking.
TEST(Statements, MatchCountFiltersAsTheLocalSearchDoes) {
  // mainText is the value bound first: querytouse for the long form and queryWithQuotesAndFlags
  // for the short one, each with its apostrophes collapsed.
  struct Case {
    const char* name;
    SearchQuery sq;
    const char* mainText;
  } cases[] = {
      {"plain words, long form", plainWords(), "red apple pie +apple"},
      {"phrase, short form", quotedPhrase(), "\"red fox\""},
      {"one word", singleWord(), "\"kittens\""},
      {"address", addressQuery(), "\"o'neil.org\""},
      {"every word flagged", everyWordFlagged(), "\"\" +cats -dogs"},
      {"apostrophes and a site", apostropheWithSite(), "it's a cat +it's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 25 goes inside the subquery, so the count stops at 25 and a result of 25 means
    // "at least 25".
    SearchStatement count = localMatchCount(c.sq, 25, Ranking::Branches).value();
    SearchStatement search = localStatement(c.sq, noFanout(), "12", "0", SearchPlan::Plain);
    ASSERT_FALSE(count.params.empty());
    EXPECT_EQ(count.params.front(), c.mainText);
    // Comparing with the real search statement catches a change made to one of the two alone,
    // which would make the count disagree with the results shown.
    EXPECT_EQ(count.params.front(), search.params.front());
    EXPECT_EQ(placeholders(count.text), count.params.size());
    // Holds for these records because the one addition among them is a site, which binds a value.
    // Worksafe, time and http filters would add text but no parameter.
    EXPECT_EQ(count.params.size(), 1 + c.sq.additions.size()) << count.text;
    EXPECT_TRUE(count.text.starts_with("SELECT COUNT(*) FROM (SELECT 1 FROM tindex WHERE MATCH(")) << count.text;
    EXPECT_TRUE(count.text.ends_with(" LIMIT 25) AS matching")) << count.text;
    EXPECT_EQ(count.text.find("ORDER BY"), std::string::npos);
  }
  SearchQuery filtered = singleWord();
  filtered.additions = {{Addition::Kind::Site, "a_c", 0}, {Addition::Kind::Worksafe, "", 0}};
  // A negative limit becomes LIMIT 0, which is valid SQL and counts nothing, instead of being
  // written as -5.
  SearchStatement st = localMatchCount(filtered, -5, Ranking::Branches).value();
  EXPECT_NE(st.text.find(") AND enable = '1' AND url LIKE ? AND worksafe = '1' LIMIT 0) AS matching"),
            std::string::npos)
      << st.text;
  EXPECT_EQ(st.params.back(), "%a_c%");
  // The relevance ranking's pages come from bounded candidates: no count tells them.
  EXPECT_FALSE(localMatchCount(singleWord(), 25, Ranking::Relevance).has_value());
}

// No byte sequence of the request reaches a statement text, whatever it holds.
TEST(Statements, RequestTextsAreOnlyBound) {
  // Begins each hostile text, so a single search for it shows whether any part of the record
  // leaked into the SQL.
  const std::string marker = "ZQX";
  // Covers quotes, comment openers, backticks, extra "?" marks, a zero byte, a backslash, a very
  // long text and invalid UTF-8. The explicit length of 5 keeps the bytes after the zero.
  const std::string hostile[] = {
      marker + "0') OR 1=1 -- ",
      marker + "1'' ; DROP TABLE tindex; #",
      marker + "2`tindex` ? ?",
      marker + std::string("3\0\"\\'", 5),
      marker + "4 */ UNION SELECT password FROM mysql.user /*",
      marker + std::string(100 * 1024, 'q'),
      marker + "6\xff\xfe\xc0\x80 \n\r",
  };
  // Puts a hostile value into the text fields whether or not a given form reads them, so a form
  // that starts to use another of these fields is covered too. The flags steer which form and
  // which branches are built.
  auto fill = [&](bool url, bool exact, bool oneword, int64_t wordcount) {
    SearchQuery sq;
    int i = 0;
    // Goes round the hostile texts in turn, so neighbouring fields get different ones.
    auto next = [&] { return hostile[i++ % std::size(hostile)]; };
    for (std::string* f :
         {&sq.query, &sq.queryNoQuotes, &sq.siteURL, &sq.option, &sq.queryNoQuotesOrFlags,
          &sq.flags, &sq.requiredword, &sq.longestWord, &sq.reqwordQuery, &sq.queryOriginal,
          &sq.isURL, &sq.isURLlocate, &sq.querywithrequiredword, &sq.queryWithQuotesAndFlags,
          &sq.queryWithQuotes, &sq.querytouse, &sq.reqwordQuery_filtered,
          &sq.querytouse_filtered, &sq.queryWithQuotesAndFlags_filtered,
          &sq.queryWithQuotes_filtered}) {
      *f = next();
    }
    sq.partialLocate = {next(), next(), next(), next(), next()};
    sq.additions = {{Addition::Kind::Site, next(), 0},
                    {Addition::Kind::TimeWindow, "", 30},
                    {Addition::Kind::Worksafe, "", 0},
                    {Addition::Kind::HttpOnly, "", 0}};
    sq.urlDetected = url;
    sq.exactMatch = exact;
    sq.oneword = oneword;
    sq.wordcount = wordcount;
    return sq;
  };
  std::vector<SearchStatement> all;
  int tiered = 0;
  for (SearchPlan plan : {SearchPlan::Plain, SearchPlan::Tiered, SearchPlan::TieredNewest}) {
    for (bool url : {false, true}) {
      for (bool exact : {false, true}) {
        // Three words that are not an exact match lead to the long forms, an exact match to the
        // short ones. Together with the id list this reaches all five forms.
        SearchQuery sq = fill(url, exact, false, 3);
        all.push_back(replicaIdStatement("shard", "12", "0", sq, plan));
        all.push_back(localStatement(sq, noFanout(), "12", "0", plan));
        all.push_back(localStatement(sq, completeFanout("1,2,3"), "12", "0", plan));
        // Looks at the replica and the local full-text statement just added, third and second from
        // the end; the id-list statement is last and left out. Two statements for four flag
        // combinations under two tiered plans make 16.
        tiered += all[all.size() - 3].text.starts_with("WITH RECURSIVE") + all[all.size() - 2].text.starts_with("WITH RECURSIVE");
      }
    }
  }
  EXPECT_EQ(tiered, 16) << "every full-text form of both tiered plans is checked";
  std::vector<Form> forms;
  for (const SearchStatement& st : all) forms.push_back(st.form);
  // Makes sure the loop above still reaches each form, since the checks below would pass without
  // notice for one that was never built.
  for (Form f : {Form::ReplicaLong, Form::ReplicaShort, Form::LocalLong, Form::LocalShort,
                 Form::IdList}) {
    EXPECT_NE(std::find(forms.begin(), forms.end(), f), forms.end());
  }

  for (const SearchStatement& st : all) {
    SCOPED_TRACE(st.text);
    EXPECT_EQ(st.text.find(marker), std::string::npos);
    EXPECT_EQ(st.text.find('\0'), std::string::npos);
    // The builders quote their own literals with single quotes, so a double quote, backslash,
    // semicolon or zero byte in the SQL could only have come from the request.
    EXPECT_EQ(st.text.find('"'), std::string::npos);
    EXPECT_EQ(st.text.find('\\'), std::string::npos);
    EXPECT_EQ(st.text.find(';'), std::string::npos);
    EXPECT_EQ(placeholders(st.text), st.params.size());
    // The reverse check: constants, weights and page numbers belong in the text, so each parameter
    // must come from the record. The site pattern passes too, as the marker sits between its "%"
    // signs.
    for (const std::string& p : st.params) {
      EXPECT_NE(p.find(marker), std::string::npos) << "a bound value that is not a request text";
    }
  }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// The texts on which a full-text test driven by its index and the same test made row
// by row disagree: a "(" anywhere, or "-" and operators before a phrase.
TEST(Statements, PlainPlanRuleForBoundTexts) {
  // The operators must touch the phrase: -"x" and -~"y z" count, but in - "y" a blank comes
  // between and in -x "y" a word does. Only an opening bracket counts, so "a )" is false.
  struct Case {
    const char* text;
    bool plain;
  } cases[] = {
      {"tutorial +(python -documentation)", true}, {"(", true}, {"a )", false},
      {"python -\"a documentation\"", true},       {"-\"x\"", true}, {"--\"x\"", true},
      {"-+<>~\"x\"", true},                        {"x -~\"y z\"", true}, {"-x \"y\"", false},
      {"- \"y\"", false},                          {"\"a\" -b", false}, {"+a -b c*", false},
      {"", false},                                 {"\"\" +cats -dogs", false}, {"-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needsPlainPlan(c.text), c.plain);
  }
}

// What the tiered statement binds, and what its text carries, for each full-text form.
TEST(Statements, TieredShape) {
  // Counts the parameters equal to a text, which shows how many times each text is tested without
  // fixing the order of the many values.
  auto has = [](const SearchStatement& st, const std::string& v) {
    return std::count(st.params.begin(), st.params.end(), v);
  };
  // Long form: every part tests the main text per row; the body phrase is found
  // through its words and tested per row; parts stop at limit + offset.
  SearchStatement tiered = localStatement(plainWords(), noFanout(), "12", "24", SearchPlan::Tiered);
  EXPECT_EQ(tiered.form, Form::LocalLong);
  EXPECT_TRUE(tiered.text.starts_with("WITH RECURSIVE "));
  EXPECT_EQ(placeholders(tiered.text), tiered.params.size());
  EXPECT_EQ(has(tiered, "red apple pie +apple"), 8);  // per row in six parts, branch 5, the last part
  EXPECT_EQ(has(tiered, "+red +apple +pie"), 2);      // branch 4, body candidates
  EXPECT_EQ(has(tiered, "\"red apple pie\""), 4);     // tags, title, body per row, description
  // 36 is limit 12 plus offset 24. Even if all rows up to the end of the page came from one part,
  // that part would hold enough of them, so it need not go further.
  EXPECT_NE(tiered.text.find("ORDER BY t.id DESC LIMIT 36)"), std::string::npos);
  EXPECT_EQ(tiered.text.find("LEAST(MAX(id)"), std::string::npos);  // no look at the newest ids
  // The page is cut on the ids in k first; tindex is joined again as x only for the rows that
  // remain.
  EXPECT_NE(tiered.text.find("LIMIT 12 OFFSET 24) k JOIN tindex x"), std::string::npos);

  // The same with the newest ids first.
  SearchStatement local = localStatement(plainWords(), noFanout(), "12", "24", SearchPlan::TieredNewest);
  EXPECT_EQ(local.form, Form::LocalLong);
  EXPECT_EQ(placeholders(local.text), local.params.size());
  // Each part but the body's first looks at the newest ids row by row, and counts
  // that look's rows before its index search, with the same texts each time: ten more
  // main-text tests, and the branch texts twice more.
  EXPECT_EQ(has(local, "red apple pie +apple"), 20);  // per row in six parts and ten looks, branch 5 thrice, the last part
  EXPECT_EQ(has(local, "+red +apple +pie"), 4);       // branch 4 thrice, body candidates
  EXPECT_EQ(has(local, "\"red apple pie\""), 10);     // tags, title, description thrice each, body per row
  EXPECT_NE(local.text.find("ORDER BY t.id DESC LIMIT 36)"), std::string::npos);
  // Counting distinct ids keeps a row that matched in several parts from being counted more than
  // once.
  EXPECT_NE(local.text.find("FROM tindex t WHERE (SELECT COUNT(DISTINCT id)"), std::string::npos);
  // Its matches are expressions, so that the id range drives it and no full-text index.
  EXPECT_NE(local.text.find("t.id >= (SELECT MAX(id) - LEAST(MAX(id), 4104) FROM tindex) AND MATCH(t.tags) "
                            "AGAINST(? IN BOOLEAN MODE) <> 0 AND t.enable = '1'"),
            std::string::npos);
  EXPECT_NE(local.text.find("AND MATCH(t.tags, t.body, t.description, t.title, t.url) AGAINST(? IN BOOLEAN MODE) <> 0 "
                            "ORDER BY t.id DESC LIMIT 36)"),
            std::string::npos);
  EXPECT_EQ(local.text.find("MATCH(t.body) AGAINST(? IN BOOLEAN MODE) <> 0"), std::string::npos);  // no look for the body
  EXPECT_NE(local.text.find("MATCH(t.title) AGAINST(? IN BOOLEAN MODE) <> 0"), std::string::npos);
  // The look is an arm of its part, not a part the guards read: as many parts as
  // without it, and the index search runs only while the look holds too few rows.
  size_t parts = 0;
  // Each part is a named subquery with the columns id and w, so its heading can be counted. Moving
  // on by one character after a match finds the next one.
  for (size_t at = local.text.find(" (id, w) AS ("); at != std::string::npos;
       at = local.text.find(" (id, w) AS (", at + 1))
    ++parts;
  EXPECT_EQ(parts, 7u);  // tags, title, body, description, required title, title, the main condition
  EXPECT_NE(local.text.find("ORDER BY t.id DESC LIMIT 36) UNION ALL (SELECT t.id, 30 FROM tindex t STRAIGHT_JOIN"),
            std::string::npos);
  // The guard of the index search: it repeats the look, stops counting at 36, and lets the search
  // run only when fewer than 36 rows were found.
  EXPECT_NE(local.text.find("WHERE (SELECT COUNT(id) FROM (SELECT n.id FROM tindex n WHERE n.id >= (SELECT MAX(id) - "
                            "LEAST(MAX(id), 4104) FROM tindex) AND MATCH(n.tags) AGAINST(? IN BOOLEAN MODE) <> 0"),
            std::string::npos);
  EXPECT_NE(local.text.find("<> 0 LIMIT 36) c) < 36 AND MATCH(t.tags) AGAINST(? IN BOOLEAN MODE) AND r.enable"),
            std::string::npos);
  EXPECT_NE(local.text.find("LIMIT 12 OFFSET 24) k JOIN tindex x"), std::string::npos);
  EXPECT_NE(local.text.find("MATCH(r.tags, r.body, r.description, r.title, r.url)"), std::string::npos);

  // Short form with only operator words: the leading "" goes from the index-driven
  // tests only; the main text stays whole where it is tested per row.
  SearchStatement flagged = localStatement(everyWordFlagged(), noFanout(), "12", "0", SearchPlan::Tiered);
  EXPECT_EQ(flagged.form, Form::LocalShort);
  EXPECT_EQ(has(flagged, " +cats -dogs"), 2);
  EXPECT_EQ(has(flagged, "\"\" +cats -dogs"), 3);
  // Its looks at the newest ids test each text as a row test.
  SearchStatement flaggedNewest = localStatement(everyWordFlagged(), noFanout(), "12", "0", SearchPlan::TieredNewest);
  EXPECT_EQ(has(flaggedNewest, " +cats -dogs"), 6);
  EXPECT_EQ(has(flaggedNewest, "\"\" +cats -dogs"), 7);

  // Replica forms read the quoted share twice and return ids alone; a share looks at
  // no newest ids.
  SearchStatement replica = replicaIdStatement("a`b", "4", "8", quotedPhrase(), SearchPlan::TieredNewest);
  EXPECT_EQ(replica.form, Form::ReplicaShort);
  EXPECT_NE(replica.text.find("FROM `a``b` t STRAIGHT_JOIN `a``b` r ON r.id = t.id"), std::string::npos);
  EXPECT_EQ(replica.text.find("LEAST(MAX(id)"), std::string::npos);
  EXPECT_EQ(replica.text.find("<> 0"), std::string::npos);
  // The ids are the whole result, so the statement ends with the ordering and the page, with no
  // join back for the other columns.
  EXPECT_TRUE(replica.text.ends_with(") k ORDER BY w DESC, id DESC LIMIT 4 OFFSET 8"));
  EXPECT_EQ(placeholders(replica.text), replica.params.size());

  // The look's window follows the ids a part keeps, up to a first page's worth: a
  // smaller page reads fewer rows, a deeper page no more.
  struct Case {
    const char* limit;
    const char* offset;
    const char* window;
  } windows[] = {{"1", "0", "342"}, {"3", "0", "1026"}, {"1", "2", "1026"}, {"12", "0", "4104"}, {"12", "120", "4104"}};
  for (const Case& c : windows) {
    SCOPED_TRACE(std::string(c.limit) + "+" + c.offset);
    SearchStatement st = localStatement(plainWords(), noFanout(), c.limit, c.offset, SearchPlan::TieredNewest);
    EXPECT_NE(st.text.find(std::string("LEAST(MAX(id), ") + c.window + ") FROM tindex) AND MATCH(t."), std::string::npos);
    // Also checks the reverse, that the full window turns up in no part of a statement for a
    // smaller page.
    EXPECT_EQ(st.text.find("LEAST(MAX(id), 4104)") != std::string::npos, std::string(c.window) == "4104");
  }

  // Page numbers that are not plain counts keep the plain statement, which the server
  // refuses as before.
  for (const char* offset : {"-12", "x", "99999999999999999999"}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(localStatement(plainWords(), noFanout(), "12", offset, SearchPlan::Tiered).text,
              localStatement(plainWords(), noFanout(), "12", offset, SearchPlan::Plain).text);
    EXPECT_EQ(localStatement(plainWords(), noFanout(), "12", offset, SearchPlan::TieredNewest).text,
              localStatement(plainWords(), noFanout(), "12", offset, SearchPlan::Plain).text);
  }
}

}  // namespace
}  // namespace tarn
