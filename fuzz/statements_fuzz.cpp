// The ranked statements built from two fuzzed queries: a statement text holds only
// fixed SQL, so two queries that pick the same form and filters get the same text,
// and no text of the request ever shows up in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "search/query.h"
#include "search/statements.h"
#include "search/words.h"

namespace {

using tarn::SearchStatement;

constexpr std::string_view kShard = "tindex_1";

// Every byte the fixed SQL, the quoted shard name and decimal numbers are made of; the
// relevance score's arithmetic adds extra.
bool isSqlByte(char c, std::string_view extra) {
  if (tarn::isAsciiAlnum(c)) return true;
  return std::string_view(" _,()?'=<>`-.").find(c) != std::string_view::npos ||
         extra.find(c) != std::string_view::npos;
}

// The words of the fixed SQL; a run of letters of the query found in none of them
// cannot have come from the SQL.
constexpr std::string_view kVocabulary =
    "SELECT id url title description body tags FROM tindex_1 WHERE IN MATCH AGAINST BOOLEAN "
    "MODE AND enable worksafe http LOCATE date NOW INTERVAL DAY ORDER BY CASE WHEN THEN END "
    "DESC LIMIT OFFSET OR WITH RECURSIVE STRAIGHT_JOIN ON UNION ALL COUNT DISTINCT GROUP MAX JOIN "
    "SUBSTRING_INDEX IFNULL LENGTH REPLACE CHAR_LENGTH GREATEST NOT EXISTS tier "
    "ROWS BETWEEN UNBOUNDED PRECEDING FOLLOWING";

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void checkText(const SearchStatement& st, std::string_view q, std::string_view extra = {}) {
  const std::string in(q);
  size_t marks = 0;
  for (char c : st.text) {
    CHECK(isSqlByte(c, extra), in + " -> " + st.text);
    marks += c == '?';
  }
  CHECK(marks == st.params.size(), in + " -> " + st.text);
  for (size_t at = 0; at < q.size();) {
    if (!isLetter(q[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < q.size() && isLetter(q[end])) ++end;
    std::string_view run = q.substr(at, end - at);
    if (run.size() >= 8 && kVocabulary.find(run) == std::string_view::npos)
      CHECK(st.text.find(run) == std::string::npos, in + " -> " + st.text);
    at = end;
  }
}

// What a statement text may depend on: its form, the filters and, for the id list,
// how many partial words are looked for.
struct Shape {
  SearchStatement::Form form;
  std::vector<tarn::Addition::Kind> kinds;
  std::vector<int> days;
  bool urlDetected;
  size_t partialLocate;
  bool operator==(const Shape&) const = default;
};

Shape shapeOf(const SearchStatement& st, const tarn::SearchQuery& sq) {
  Shape s{st.form, {}, {}, sq.urlDetected, st.form == SearchStatement::Form::IdList ? sq.partialLocate.size() : 0};
  for (const auto& a : sq.additions) {
    s.kinds.push_back(a.kind);
    s.days.push_back(a.days);
  }
  return s;
}

struct Built {
  tarn::SearchQuery sq;
  std::vector<SearchStatement> statements;
};

Built build(std::string_view q, bool worksafe, bool filterHTTPS) {
  Built b;
  b.sq = tarn::readDirectives(q, worksafe, filterHTTPS);
  tarn::analyseWords(b.sq);
  tarn::FanoutOutcome none;
  tarn::FanoutOutcome complete;
  complete.noservers = false;
  complete.numServers = 2;
  complete.serverCount = 2;
  complete.idList = "7,3,12";
  complete.rangeOffset = 24;
  // The plain statements, whose text depends on the shape alone.
  b.statements.push_back(tarn::replicaIdStatement(kShard, "12", "0", b.sq, tarn::SearchPlan::Plain));
  b.statements.push_back(tarn::localStatement(b.sq, none, "12", "12", tarn::SearchPlan::Plain));
  b.statements.push_back(tarn::localStatement(b.sq, complete, "12", "12", tarn::SearchPlan::Plain));
  for (const SearchStatement& st : b.statements) checkText(st, q);
  // The tiered ones hold the same things, in a text that also depends on the query's
  // operators (the plain fallback, the body phrase's words).
  checkText(tarn::replicaIdStatement(kShard, "12", "0", b.sq, tarn::SearchPlan::Tiered), q);
  checkText(tarn::localStatement(b.sq, none, "12", "12", tarn::SearchPlan::Tiered), q);
  // The relevance statements hold the same things, and the "+", "-", "*" and "/" of
  // their score.
  const auto relevance = tarn::Ranking::Relevance;
  checkText(tarn::replicaIdStatement(kShard, "24", "0", b.sq, tarn::SearchPlan::Tiered, relevance), q, "+*/");
  checkText(tarn::localStatement(b.sq, none, "12", "12", tarn::SearchPlan::Tiered, relevance), q, "+*/");
  checkText(tarn::localStatement(b.sq, complete, "12", "12", tarn::SearchPlan::Tiered, relevance), q, "+*/");
  // Replica texts come from the apostrophe-free forms; only the site pattern and the
  // url phrase carry the request's apostrophes.
  const SearchStatement& replica = b.statements[0];
  const std::string urlPhrase = tarn::collapseApostrophes(b.sq.isURL);
  const std::string sitePattern = "%" + tarn::collapseApostrophes(b.sq.siteURL) + "%";
  for (const std::string& p : replica.params)
    if (p != urlPhrase && p != sitePattern) CHECK(p.find('\'') == std::string::npos, std::string(q) + " -> " + p);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool worksafe = in.ConsumeBool();
  const bool filterHTTPS = in.ConsumeBool();
  const std::string q1 = in.ConsumeRandomLengthString(512);
  const std::string q2 = in.ConsumeRemainingBytesAsString();
  const Built a = build(q1, worksafe, filterHTTPS);
  const Built b = build(q2, worksafe, filterHTTPS);
  for (size_t i = 0; i < a.statements.size(); ++i) {
    const SearchStatement& sa = a.statements[i];
    const SearchStatement& sb = b.statements[i];
    if (shapeOf(sa, a.sq) == shapeOf(sb, b.sq))
      CHECK(sa.text == sb.text, q1 + " | " + q2 + " -> " + sa.text + " | " + sb.text);
  }
  return 0;
}
