/*
 * Builds each SELECT by feeding one StatementBuilder from left to right: columns and table, main
 * condition, filters, ranking branches, page. The main condition alone decides which rows are
 * found; the branches only weigh them. Branches go from heaviest to lightest because the first
 * that holds sets the weight: a row matching in both tags and title gets 30, not 50.
 */
#include "search/branch_statements.h"

#include <utility>

#include "base/text.h"
#include "search/statement_frame.h"

namespace tarn {

SearchStatement shortForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                    const std::string& q, const SearchQuery& sq, std::string_view limit,
                    std::string_view offset) {
  StatementBuilder b(form);
  b.sql("SELECT ");
  b.sql(columns);
  b.sql(" FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(kAllColumns, q);
  b.enabledAndAdditions(sq.additions);
  b.beginRanking();
  b.when();
  b.matches("tags", q);
  b.then(30);
  if (sq.urlDetected) {
    b.when();
    // SearchQuery texts carry doubled apostrophes, so they are collapsed before the phrase is
    // matched.
    b.matches("url", collapseApostrophes(sq.isURL));
    b.then(25);
  }
  b.when();
  b.matches("title", q);
  b.then(20);
  b.endRanking();
  b.page(limit, offset);
  return std::move(b).done();
}

SearchStatement longForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                   const std::string& mainText, const std::string& quoted,
                   const std::string& required, const std::string& touse,
                   const std::vector<Addition>& additions, std::string_view limit,
                   std::string_view offset) {
  StatementBuilder b(form);
  b.sql("SELECT ");
  b.sql(columns);
  b.sql(" FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(kAllColumns, mainText);
  b.enabledAndAdditions(additions);
  b.beginRanking();
  b.when();
  b.matches("tags", quoted);
  b.then(30);
  b.when();
  b.matches("title", quoted);
  b.then(20);
  b.when();
  b.matches("body", quoted);
  b.sql(" OR ");
  b.matches("description", quoted);
  b.then(15);
  b.when();
  b.matches("title", required);
  // A title hit on required (14) or touse (13) ranks just behind a body or description hit on
  // quoted (15).
  b.then(14);
  b.when();
  b.matches("title", touse);
  b.then(13);
  b.endRanking();
  b.page(limit, offset);
  return std::move(b).done();
}

SearchStatement idListStatement(const SearchQuery& sq, std::string_view idList,
                          std::string_view limit, int64_t rangeOffset) {
  const std::string plain = collapseApostrophes(sq.queryNoQuotesOrFlags);
  StatementBuilder b(SearchStatement::Form::IdList);
  b.sql("SELECT ");
  b.sql(kRowColumns);
  b.sql(" FROM tindex WHERE id IN (");
  // Needs at least one id, since MySQL rejects "IN ()"; judgeJoined reports an empty join as
  // noresults instead.
  b.sql(idList);
  b.sql(")");
  b.enabledAndAdditions(sq.additions);
  b.beginRanking();
  b.when();
  b.contains("tags", plain);
  b.then(30);
  if (sq.urlDetected) {
    b.when();
    b.contains("url", plain);
    b.then(25);
  }
  b.when();
  b.contains("title", plain);
  b.then(20);
  b.when();
  b.contains("body", plain);
  b.sql(" OR ");
  b.contains("description", plain);
  b.then(15);
  // Without this guard an empty list would open a branch that has no condition.
  if (!sq.partialLocate.empty()) {
    b.when();
    for (size_t i = 0; i < sq.partialLocate.size(); ++i) {
      // All the words share one branch, so a title containing two of them still weighs 10.
      if (i > 0) b.sql(" OR ");
      b.contains("title", collapseApostrophes(sq.partialLocate[i]));
    }
    b.then(10);
  }
  b.endRanking();
  // The replicas may have skipped ids already: with replicaPaging, offset 25 over 10 servers makes
  // each skip 2, leaving 25 - 20 = 5 rows to skip here.
  b.page(limit, std::to_string(rangeOffset));
  return std::move(b).done();
}

}  // namespace tarn
