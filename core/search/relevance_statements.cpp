#include "search/relevance_statements.h"

#include <algorithm>
#include <string>
#include <utility>

#include "search/statement_frame.h"

namespace tarn {
namespace {

// Weights of each field's natural-language relevance.
constexpr std::string_view kTitleWeight = "2.5";
constexpr std::string_view kTagsWeight = "2";
constexpr std::string_view kUrlWeight = "1";
constexpr std::string_view kDescriptionWeight = "1";
constexpr std::string_view kBodyWeight = "1";
// Boosts for the wanted words together in the title and, as a phrase, in the body.
constexpr std::string_view kTitlePhraseBoost = "8";
constexpr std::string_view kTitleAllWordsBoost = "10";
constexpr std::string_view kBodyPhraseBoost = "4";
// A page whose address is named by the wanted words (".../word", ".../lang_word.html")
// is most often the page about them: a boost for each word in the address's last
// segment, and more when a word is the whole segment.
constexpr std::string_view kUrlNameBoost = "6";
constexpr std::string_view kUrlWordBoost = "4";
// A page deeper in its site is more often a part of the page a visitor wants.
constexpr std::string_view kUrlDepthCost = "2";
constexpr std::string_view kTitleLengthCost = "0.05";
constexpr std::string_view kThinPageCost = "8";

// The score of a row of the table read without an alias.
void relevanceScore(StatementBuilder& b, const RelevanceQuery& rq) {
  b.sql("(");
  struct Field {
    std::string_view column;
    std::string_view weight;
  };
  const Field fields[] = {{"title", kTitleWeight},
                          {"tags", kTagsWeight},
                          {"url", kUrlWeight},
                          {"description", kDescriptionWeight},
                          {"body", kBodyWeight}};
  bool first = true;
  for (const Field& f : fields) {
    if (!first) b.sql(" + ");
    first = false;
    b.sql(f.weight);
    b.sql(" * ");
    b.relevance(f.column, rq.scoreText);
  }
  if (!rq.phraseText.empty()) {
    b.sql(" + ");
    b.sql(kTitlePhraseBoost);
    b.sql(" * (");
    b.matches("title", rq.phraseText);
    b.sql(" > 0)");
  }
  b.sql(" + ");
  b.sql(kTitleAllWordsBoost);
  b.sql(" * (");
  b.matches("title", rq.titleText);
  b.sql(" > 0)");
  // The address's last segment without its ending: "shared_ptr", "lang_vacuum".
  constexpr std::string_view name = "SUBSTRING_INDEX(SUBSTRING_INDEX(IFNULL(url, ''), '/', -1), '.', 1)";
  for (const std::string& w : rq.words) {
    const bool prefix = std::find(rq.prefixes.begin(), rq.prefixes.end(), w) != rq.prefixes.end();
    b.sql(" + ");
    b.sql(kUrlWordBoost);
    b.sql(" * (LOCATE(");
    b.bind(w);
    b.sql(", ");
    b.sql(name);
    b.sql(") > 0) + ");
    b.sql(kUrlNameBoost);
    b.sql(" * (");
    if (prefix) {
      b.sql("LOCATE(");
      b.bind(w);
      b.sql(", ");
      b.sql(name);
      b.sql(") = 1");
    } else {
      b.sql(name);
      b.sql(" = ");
      b.bind(w);
    }
    b.sql(")");
  }
  b.sql(" - ");
  b.sql(kUrlDepthCost);
  b.sql(" * (LENGTH(IFNULL(url, '')) - LENGTH(REPLACE(IFNULL(url, ''), '/', '')))");
  // A long title holds the words by the way more often than on purpose, and a page
  // with hardly any text of its own (a syntax diagram, a keyword's stub) is seldom
  // the page wanted.
  b.sql(" - ");
  b.sql(kTitleLengthCost);
  b.sql(" * CHAR_LENGTH(IFNULL(title, '')) - ");
  b.sql(kThinPageCost);
  b.sql(" * GREATEST(0, 1 - LENGTH(IFNULL(body, '')) / 3000))");
}

// The phrase boost of a body, tested per row on the few candidates left (alias "x.").
void bodyPhraseBoost(StatementBuilder& b, const RelevanceQuery& rq, std::string_view column) {
  if (rq.phraseText.empty()) return;
  b.sql(" + ");
  b.sql(kBodyPhraseBoost);
  b.sql(" * (");
  b.matches(column, rq.phraseText);
  b.sql(" > 0)");
}

// One search of the candidates: the rows text finds through the all-columns index that
// pass the filters, with their tier and score, the best `keep` of them.
void candidates(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view table,
                std::string_view text, int tier, int64_t keep) {
  b.sql("(SELECT id, ");
  b.sql(std::to_string(tier));
  b.sql(" AS tier, ");
  relevanceScore(b, rq);
  b.sql(" AS s FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(kAllColumns, std::string(text));
  if (!rq.excludedPhrases.empty()) {
    b.sql(" AND ");
    b.matches(kAllColumns, rq.excludedPhrases);
    b.sql(" = 0");
  }
  b.enabledAndAdditions(sq.additions);
  b.sql(" ORDER BY s DESC, id DESC LIMIT ");
  b.sql(std::to_string(keep));
  b.sql(")");
}

// The frame of the local and the replica statements: the rows holding every wanted
// term (tier 1) and those holding some (tier 0), each search bounded; then the page.
SearchStatement rankedPage(SearchStatement::Form form, const SearchQuery& sq, std::string_view table,
                           bool idsOnly, std::string_view limit, std::string_view offset) {
  const RelevanceQuery rq = readRelevanceQuery(sq.queryTyped);
  StatementBuilder b(form);
  int64_t lim = 0;
  int64_t off = 0;
  if (!parsePageCount(limit, lim) || !parsePageCount(offset, off)) {
    // Not a page the statement can reach; the server refuses "-1" as it refuses any
    // negative number.
    lim = 0;
    off = 0;
  }
  const int64_t pool = std::max(kRelevancePool, lim + off);
  b.sql(idsOnly ? "SELECT k.id FROM (SELECT id, MAX(tier) AS tier, MAX(s) AS s FROM ("
                : "SELECT x.id, x.url, x.title, x.description, x.body FROM (SELECT id, MAX(tier) AS tier, "
                  "MAX(s) AS s FROM (");
  candidates(b, rq, sq, table, rq.allText, 1, pool);
  // With a single wanted term, or every wanted term required, the rows holding some
  // are those holding all.
  if (rq.wanted > 1 && rq.required < rq.wanted) {
    b.sql(" UNION ALL ");
    // Twice the pool: up to a pool of its best rows may be rows of tier 1.
    candidates(b, rq, sq, table, rq.anyText, 0, 2 * pool);
  }
  b.sql(") u GROUP BY id) k JOIN ");
  b.sql(table);
  b.sql(" x ON x.id = k.id ORDER BY k.tier DESC, k.s");
  bodyPhraseBoost(b, rq, "x.body");
  b.sql(" DESC, k.id DESC");
  b.page(limit, offset);
  return std::move(b).done();
}

}  // namespace

SearchStatement relevanceStatement(const SearchQuery& sq, std::string_view limit, std::string_view offset) {
  return rankedPage(SearchStatement::Form::Relevance, sq, "tindex", false, limit, offset);
}

SearchStatement relevanceReplicaStatement(std::string_view shard, std::string_view repLim,
                                          std::string_view repOffset, const SearchQuery& sq) {
  return rankedPage(SearchStatement::Form::RelevanceReplica, sq, quoteIdentifier(shard), true, repLim, repOffset);
}

SearchStatement relevanceIdListStatement(const SearchQuery& sq, std::string_view idList, std::string_view limit,
                                         int64_t rangeOffset) {
  const RelevanceQuery rq = readRelevanceQuery(sq.queryTyped);
  StatementBuilder b(SearchStatement::Form::RelevanceIdList);
  b.sql("SELECT ");
  b.sql(kRowColumns);
  b.sql(" FROM tindex WHERE id IN (");
  b.sql(idList);
  b.sql(")");
  b.enabledAndAdditions(sq.additions);
  b.sql(" ORDER BY ");
  b.matches(kAllColumns, rq.allText);
  b.sql(" > 0 DESC, ");
  relevanceScore(b, rq);
  bodyPhraseBoost(b, rq, "body");
  b.sql(" DESC, id DESC");
  b.page(limit, std::to_string(rangeOffset));
  return std::move(b).done();
}

}  // namespace tarn
