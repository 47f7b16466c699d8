#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "search/fanout.h"
#include "search/query.h"
#include "search/relevance_terms.h"
#include "search/statements.h"
#include "search/words.h"

namespace tarn {
namespace {

using Sign = RelevanceTerm::Sign;
using Form = SearchStatement::Form;

// The record the handler builds for q, with no preference set.
SearchQuery searchFor(std::string_view q) {
  bool filterHTTPS = false;
  SearchQuery sq = readDirectives(q, false, filterHTTPS);
  analyseWords(sq);
  return sq;
}

TEST(RelevanceQuery, ReadsTermsAsTheIndexHoldsThem) {
  struct Case {
    const char* q;
    const char* anyText;
    const char* allText;
    const char* scoreText;
    const char* phraseText;
    size_t wanted, required;
  } cases[] = {
      {"amber falcon", "amber falcon", "+amber +falcon", "amber falcon", "\"amber falcon\"", 2, 0},
      {"\"window function\" postgresql", "\"window function\" postgresql", "+\"window function\" +postgresql",
       "window function postgresql", "\"window function postgresql\"", 2, 0},
      {"+asyncio +subprocess", "+asyncio +subprocess", "+asyncio +subprocess", "asyncio subprocess",
       "\"asyncio subprocess\"", 2, 2},
      {"cursor -sqlite -python", "cursor -sqlite -python", "+cursor -sqlite -python", "cursor", "", 1, 0},
      // "c" is no word of the index, and nothing is added in its place.
      {"c++ lambda", "lambda", "+lambda", "lambda", "", 1, 0},
      {"C++ Operator Precedence", "Operator Precedence", "+Operator +Precedence", "Operator Precedence",
       "\"Operator Precedence\"", 2, 0},
      // The index cuts at "::" and "." but keeps "_" and an inner apostrophe.
      {"std::vector", "\"std vector\"", "+\"std vector\"", "std vector", "\"std vector\"", 1, 0},
      {"json.dumps", "\"json dumps\"", "+\"json dumps\"", "json dumps", "\"json dumps\"", 1, 0},
      {"unique_ptr", "unique_ptr", "+unique_ptr", "unique_ptr", "", 1, 0},
      {"sqlite3_prepare_v2", "sqlite3_prepare_v2", "+sqlite3_prepare_v2", "sqlite3_prepare_v2", "", 1, 0},
      {"what's new", "what's new", "+what's +new", "what's new", "\"what's new\"", 2, 0},
      // A one-word prefix stays a prefix.
      {"pg_stat_stat*", "pg_stat_stat*", "+pg_stat_stat*", "pg_stat_stat", "", 1, 0},
      {"heap* python", "heap* python", "+heap* +python", "heap python", "\"heap python\"", 2, 0},
      // The index finds the words a one-letter prefix begins, though it holds no such word.
      {"a* python", "a* python", "+a* +python", "a python", "\"a python\"", 2, 0},
      // Cut into one-letter words, it is no prefix: the index holds none of them.
      {"x.y*", "", "", "", "", 0, 0},
      // An unclosed phrase runs to the end; an empty one, or a lone sign, is no term.
      {"\"open phrase", "\"open phrase\"", "+\"open phrase\"", "open phrase", "\"open phrase\"", 1, 0},
      {"\"\" + - word", "word", "+word", "word", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    RelevanceQuery rq = readRelevanceQuery(searchFor(c.q).queryTyped);
    EXPECT_EQ(rq.anyText, c.anyText);
    EXPECT_EQ(rq.allText, c.allText);
    EXPECT_EQ(rq.scoreText, c.scoreText);
    EXPECT_EQ(rq.phraseText, c.phraseText);
    EXPECT_EQ(rq.wanted, c.wanted);
    EXPECT_EQ(rq.required, c.required);
  }
}

TEST(RelevanceQuery, ExcludedPhrasesAreTestedApart) {
  RelevanceQuery rq = readRelevanceQuery(searchFor("cursor -\"fast cursor\" -slow").queryTyped);
  EXPECT_EQ(rq.anyText, "cursor -slow");
  EXPECT_EQ(rq.allText, "+cursor -slow");
  EXPECT_EQ(rq.excludedPhrases, "\"fast cursor\"");
  ASSERT_EQ(rq.terms.size(), 3u);
  EXPECT_EQ(rq.terms[1].sign, Sign::Excluded);
  EXPECT_EQ(rq.terms[1].words, (std::vector<std::string>{"fast", "cursor"}));
  // An excluded phrase is a phrase: the all-words search cannot test it without a parse.
  EXPECT_FALSE(rq.singleWords);
  EXPECT_TRUE(readRelevanceQuery(searchFor("+sqlite -python heap*").queryTyped).singleWords);
}

// A plain word of four code points or more may name a site by beginning a label of its
// host; its tier then needs every other term, exclusions kept.
TEST(RelevanceQuery, SiteWordsAndTheTermsBesideThem) {
  struct Case {
    const char* q;
    std::vector<std::pair<std::string, std::string>> siteWords;  // word, othersText
  } cases[] = {
      {"postgres create role", {{"postgres", "+create +role"}, {"create", "+postgres +role"}, {"role", "+postgres +create"}}},
      // Short words, signed words, prefixes and phrases name no site by a part of it.
      {"pg sql role", {{"role", "+pg +sql"}}},
      {"+postgres trigger", {{"trigger", "+postgres"}}},
      {"postgres* trigger", {{"trigger", "+postgres*"}}},
      {"\"create role\" postgres -sqlite -\"fast role\"", {{"postgres", "+\"create role\" -sqlite"}}},
      // A lone term is held by its row or by nothing.
      {"postgres", {}},
      {"postgres postgres role", {{"postgres", "+role"}, {"role", "+postgres +postgres"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    RelevanceQuery rq = readRelevanceQuery(searchFor(c.q).queryTyped);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& sw : rq.siteWords) got.emplace_back(sw.word, sw.othersText);
    EXPECT_EQ(got, c.siteWords);
  }
}

// The title's test of each wanted word takes the word in either number.
TEST(RelevanceQuery, TitleFormsTakeEitherNumber) {
  struct Case {
    const char* word;
    const char* other;
  } cases[] = {{"function", "functions"}, {"Functions", "function"}, {"indexes", "index"}, {"index", "indexes"},
               {"classes", "class"},      {"class", "classes"},      {"queries", "query"}, {"query", "queries"},
               {"key", "keys"},           {"match", "matches"},      {"os", ""},           {"straße", ""},
               {"sqlite3_prepare_v2", ""}, {"bus", "buses"},         {"news", "new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(otherNumber(c.word), c.other);
  }
  EXPECT_EQ(readRelevanceQuery(searchFor("window Function heap* os").queryTyped).titleForms,
            (std::vector<std::string>{"+(window windows)", "+(Function functions)", "+heap*", "+os"}));
}

// The query as typed, for the title's head, where it holds no operator.
TEST(RelevanceQuery, TheTypedTextNamesATitle) {
  struct Case {
    const char* q;
    const char* typed;
  } cases[] = {{"  psql ", "psql"},          {"Built-in   Functions", "Built-in Functions"},
               {"C++ Operator Precedence", "C++ Operator Precedence"}, {"what's new", "what's new"},
               {"what\u2019s new \u2019", "what's new '"},
               {"+psql", ""},                {"cursor -sqlite", ""},   {"\"psql\"", ""}, {"psql*", ""},
               {"c++", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(readRelevanceQuery(searchFor(c.q).queryTyped).typed, c.typed);
  }
}

// A wanted term the index holds no word of is kept as typed, for the title; LIKE's own
// characters in it are escaped.
TEST(RelevanceQuery, TermsWithoutIndexWordsAreKeptForTheTitle) {
  struct Case {
    const char* q;
    std::vector<std::string> literals;
  } cases[] = {
      {"c++ lambda", {"c++"}},
      {"C# \"c++\" +c++ events", {"C#", "c++"}},
      // Excluded, without a letter, a lone letter or too long: nothing.
      {"-c++ lambda", {}},
      {"** ++ lambda", {}},
      {"x lambda", {}},
      {"c+++++++++++++++++ lambda", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(readRelevanceQuery(searchFor(c.q).queryTyped).literals, c.literals);
  }
  const SearchStatement st = localStatement(searchFor("c%_= lambda"), FanoutOutcome{}, "12", "0",
                                            SearchPlan::Tiered, Ranking::Relevance);
  EXPECT_NE(std::find(st.params.begin(), st.params.end(), "%c=%=_==%"), st.params.end());
}

// No byte of the query may reach the bound texts as an operator of its own: every
// term is made of index words, and the texts only carry the signs, quotes and stars
// the reading puts there.
TEST(RelevanceQuery, HostileInputGivesOnlyWordsAndOwnOperators) {
  const char* hostile[] = {"(a* >b <c ~d) @e", "\"\"\"x\" y\"", "+-+-word", "a'''b ''", "*** ***",
                           "foo\\\" bar", "x') OR 1=1 -- ", "\xff\xfe broken \xc3"};
  for (const char* q : hostile) {
    SCOPED_TRACE(q);
    RelevanceQuery rq = readRelevanceQuery(searchFor(q).queryTyped);
    for (const RelevanceTerm& t : rq.terms) {
      ASSERT_FALSE(t.words.empty());
      for (const std::string& w : t.words) EXPECT_EQ(w.find_first_of("()<>~@\"*+- \\"), std::string::npos) << w;
    }
    for (const std::string& text : {rq.anyText, rq.allText, rq.phraseText, rq.titleText})
      EXPECT_EQ(text.find_first_of("()<>~@\\"), std::string::npos) << text;
  }
}

// The request's text never reaches a statement's text, whichever statement serves it.
TEST(RelevanceStatements, RequestTextIsAlwaysBound) {
  const SearchQuery sq = searchFor("evilword' OR 1=1 site:evil'host");
  FanoutOutcome none;
  FanoutOutcome ids;
  ids.noservers = false;
  ids.numServers = ids.serverCount = 2;
  ids.idList = "5,9";
  const SearchStatement statements[] = {
      localStatement(sq, none, "12", "0", SearchPlan::Tiered, Ranking::Relevance),
      localStatement(sq, ids, "12", "0", SearchPlan::Tiered, Ranking::Relevance),
      replicaIdStatement("share`1", "12", "0", sq, SearchPlan::Tiered, Ranking::Relevance)};
  for (const SearchStatement& st : statements) {
    EXPECT_EQ(st.text.find("evil"), std::string::npos) << st.text;
    EXPECT_EQ(static_cast<size_t>(std::count(st.text.begin(), st.text.end(), '?')), st.params.size());
    bool bound = false;
    for (const std::string& p : st.params) bound = bound || p.find("evilword") != std::string::npos;
    EXPECT_TRUE(bound);
  }
  EXPECT_NE(statements[2].text.find("FROM `share``1`"), std::string::npos);
}

TEST(RelevanceStatements, TheChoiceFollowsTheFanOut) {
  const SearchQuery sq = searchFor("amber falcon");
  FanoutOutcome complete;
  complete.noservers = false;
  complete.numServers = complete.serverCount = 3;
  complete.idList = "1,2,3";
  FanoutOutcome failed = complete;
  failed.repsearchfail = true;
  FanoutOutcome incomplete = complete;
  incomplete.serverCount = 2;
  FanoutOutcome notIds = complete;
  notIds.idList = "1) OR (1";
  struct Case {
    const char* name;
    FanoutOutcome fan;
    Form form;
  } cases[] = {{"no fan-out", FanoutOutcome{}, Form::Relevance},
               {"complete", complete, Form::RelevanceIdList},
               {"a replica failed", failed, Form::Relevance},
               {"incomplete", incomplete, Form::Relevance},
               {"not an id list", notIds, Form::Relevance}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchStatement st = localStatement(sq, c.fan, "12", "24", SearchPlan::Tiered, Ranking::Relevance);
    EXPECT_EQ(st.form, c.form);
    EXPECT_EQ(st.text.find("1) OR (1"), std::string::npos);
    EXPECT_TRUE(st.text.ends_with(c.form == Form::RelevanceIdList ? " LIMIT 12 OFFSET 0" : " LIMIT 12 OFFSET 24"))
        << st.text;
  }
  // The branches stay the default ranking.
  EXPECT_EQ(localStatement(sq, FanoutOutcome{}, "12", "0").form, Form::LocalLong);
}

// The body's phrase test is a LIKE of the words as one literal text: a "_" of a word
// stands for itself, never for any character.
TEST(RelevanceStatements, TheBodyPhraseIsALiteralText) {
  struct Case {
    const char* q;
    const char* pattern;  // nullptr: no phrase test
  } cases[] = {{"amber falcon", "%amber falcon%"},
               {"pg_stat_statements view", "%pg=_stat=_statements view%"},
               {"\"unique constraint\" postgresql", "%unique constraint postgresql%"},
               {"amber", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const SearchStatement st = localStatement(searchFor(c.q), FanoutOutcome{}, "12", "0", SearchPlan::Tiered,
                                              Ranking::Relevance);
    std::vector<std::string> patterns;
    // (The host's patterns, "%.word_.%", are the site words'.)
    for (const std::string& p : st.params)
      if (p.starts_with('%') && !p.starts_with("%.")) patterns.push_back(p);
    if (c.pattern == nullptr) {
      EXPECT_TRUE(patterns.empty());
      EXPECT_EQ(st.text.find(" LIKE "), std::string::npos);
    } else {
      EXPECT_EQ(patterns, std::vector<std::string>{c.pattern});
      EXPECT_NE(st.text.find("x.body LIKE ? ESCAPE '='"), std::string::npos) << st.text;
    }
  }
}

TEST(RelevanceStatements, PagesThatCannotBeReachedAreRefused) {
  const SearchQuery sq = searchFor("amber");
  for (const char* offset : {"-12", "x", ""}) {
    SCOPED_TRACE(offset);
    SearchStatement st = localStatement(sq, FanoutOutcome{}, "12", offset, SearchPlan::Tiered, Ranking::Relevance);
    EXPECT_TRUE(st.text.ends_with(std::string(" LIMIT 12 OFFSET ") + (offset[0] == '-' ? "-12" : "-1"))) << st.text;
  }
}

TEST(RelevancePaging, EveryReplicaGivesItsBestRowsToThePageEnd) {
  struct Case {
    int64_t lim, offset;
    ReplicaPaging want;
  } cases[] = {{12, 0, {24, 0, 0}},
               {12, 24, {72, 0, 24}},
               {12, std::numeric_limits<int64_t>::max() - 5, {-1, 0, std::numeric_limits<int64_t>::max() - 5}},
               {12, -12, {0, 0, -12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ReplicaPaging p = relevancePaging(c.lim, c.offset);
    EXPECT_EQ(p.repLim, c.want.repLim);
    EXPECT_EQ(p.repOffset, c.want.repOffset);
    EXPECT_EQ(p.rangeOffset, c.want.rangeOffset);
  }
}

}  // namespace
}  // namespace tarn
