/*
 * Turns an analysed query into SQL for a replica table, for the local tindex, or for a bounded
 * count. The ranking is tested first, and relevance ignores the plan. Otherwise the query's flags
 * pick the short or long form, whose plain statement is built first and, under a tiered plan,
 * handed to tieredOrPlain with a shape made from the same texts. localStatement runs after the
 * fan-out, whose outcome decides whether replica ids or a local search fill the page.
 */
#include "search/statements.h"

#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "search/branch_statements.h"
#include "search/relevance_statements.h"

namespace tarn {
namespace {

// The replicas' ids as the fan-out joined them: digit runs separated by single commas.
[[nodiscard]] bool isIdList(std::string_view s) {
  // True at the start and after each comma, so "1,22" passes while ",1" and "1,,2" fail at the
  // misplaced comma.
  bool needDigit = true;
  for (char c : s) {
    if (isAsciiDigit(c)) {
      needDigit = false;
    } else if (c == ',' && !needDigit) {
      needDigit = true;
    } else {
      return false;
    }
  }
  // Still set for an empty list or one ending in a comma, such as "1,"; either would leave a gap
  // in the SQL list.
  return !needDigit;
}

// The local full-text search takes its short form for an exact phrase, an address, one
// word or no word.
[[nodiscard]] bool localShortForm(const SearchQuery& sq) {
  return sq.exactMatch || sq.urlDetected || sq.oneword || sq.wordcount == 0;
}

}  // namespace

SearchStatement replicaIdStatement(std::string_view shard, std::string_view repLimStr,
                             std::string_view repOffsetStr, const SearchQuery& sq, SearchPlan plan,
                             Ranking ranking) {
  if (ranking == Ranking::Relevance) return relevanceReplicaStatement(shard, repLimStr, repOffsetStr, sq);
  const std::string table = quoteIdentifier(shard);
  // Unlike localShortForm, an exact phrase with operator words goes long here, so one query can
  // take different forms on a replica and locally.
  const bool useLongForm = (!sq.exactMatch || sq.flagssetbyuser > 0) && !sq.urlDetected &&
                         !sq.oneword && sq.wordcount != 0;
  if (useLongForm) {
    SearchStatement plain =
        longForm(SearchStatement::Form::ReplicaLong, "id", table, sq.reqwordQuery_filtered,
                 sq.queryWithQuotes_filtered, sq.reqwordQuery_filtered, sq.querytouse_filtered,
                 sq.additions, repLimStr, repOffsetStr);
    if (plan == SearchPlan::Plain) return plain;
    // tieredOrPlain inspects only the texts bound in plain, so the shape must carry those same
    // texts. The two zeros are placeholders for the parsed page numbers: limit "10" and offset
    // "20" let each part keep at most 30 ids.
    return tieredOrPlain(std::move(plain),
                         {SearchStatement::Form::ReplicaLong, table, true, sq.reqwordQuery_filtered,
                          longTiers(sq.queryWithQuotes_filtered, sq.reqwordQuery_filtered,
                                    sq.querytouse_filtered),
                          &sq.additions, 0, 0},
                         repLimStr, repOffsetStr);
  }
  SearchStatement plain = shortForm(SearchStatement::Form::ReplicaShort, "id", table,
                                    sq.queryWithQuotesAndFlags_filtered, sq, repLimStr, repOffsetStr);
  if (plan == SearchPlan::Plain) return plain;
  // The shape's last field, newestFirst, is left at false, so TieredNewest acts like the other
  // tiered plan on a replica.
  return tieredOrPlain(std::move(plain),
                       {SearchStatement::Form::ReplicaShort, table, true, sq.queryWithQuotesAndFlags_filtered,
                        shortTiers(sq.queryWithQuotesAndFlags_filtered, sq), &sq.additions, 0, 0},
                       repLimStr, repOffsetStr);
}

SearchStatement localStatement(const SearchQuery& sq, const FanoutOutcome& fan, std::string_view lim,
                         std::string_view offset, SearchPlan plan, Ranking ranking) {
  // An id list that is not plain digits and commas is never written into a statement;
  // the local full-text search then serves the request.
  const bool idList = fan.serverCount == fan.numServers && fan.numServers > 0 && !fan.repsearchfail &&
                      isIdList(fan.idList);
  if (ranking == Ranking::Relevance) {
    // The id list is paged by the fan-out's rangeOffset, the full-text search by the request's own
    // offset; they are not interchangeable.
    return idList ? relevanceIdListStatement(sq, fan.idList, lim, fan.rangeOffset)
                  : relevanceStatement(sq, lim, offset);
  }
  if (idList) return idListStatement(sq, fan.idList, lim, fan.rangeOffset);
  if (localShortForm(sq)) {
    // Local texts have their apostrophes collapsed, whereas the replica texts had them removed in
    // analyseWords.
    const std::string q = collapseApostrophes(sq.queryWithQuotesAndFlags);
    SearchStatement plain = shortForm(SearchStatement::Form::LocalShort, kRowColumns, "tindex", q, sq, lim, offset);
    if (plan == SearchPlan::Plain) return plain;
    return tieredOrPlain(std::move(plain),
                         {SearchStatement::Form::LocalShort, "tindex", false, q, shortTiers(q, sq), &sq.additions, 0, 0,
                          plan == SearchPlan::TieredNewest},
                         lim, offset);
  }
  const std::string touse = collapseApostrophes(sq.querytouse);
  const std::string quoted = collapseApostrophes(sq.queryWithQuotes);
  const std::string required = collapseApostrophes(sq.reqwordQuery);
  // The main condition is touse here but reqwordQuery_filtered on a replica, so the two long forms
  // can admit different rows.
  SearchStatement plain = longForm(SearchStatement::Form::LocalLong, kRowColumns, "tindex", touse, quoted,
                                   required, touse, sq.additions, lim, offset);
  if (plan == SearchPlan::Plain) return plain;
  return tieredOrPlain(std::move(plain),
                       {SearchStatement::Form::LocalLong, "tindex", false, touse,
                        longTiers(quoted, required, touse), &sq.additions, 0, 0, plan == SearchPlan::TieredNewest},
                       lim, offset);
}

std::optional<SearchStatement> localMatchCount(const SearchQuery& sq, int64_t bound, Ranking ranking) {
  if (ranking == Ranking::Relevance) return std::nullopt;
  StatementBuilder b(SearchStatement::Form::Fixed);
  b.sql("SELECT COUNT(*) FROM (SELECT 1 FROM tindex WHERE ");
  // Must choose the same text as localStatement's main condition, or the count would disagree with
  // the pages.
  b.matches(kAllColumns, collapseApostrophes(localShortForm(sq) ? sq.queryWithQuotesAndFlags : sq.querytouse));
  b.enabledAndAdditions(sq.additions);
  b.sql(" LIMIT ");
  // The inner LIMIT stops the count: with bound 50, 1000 matches give 50, so a result equal to the
  // bound means "at least". A negative bound becomes 0, since LIMIT takes no negative number.
  b.sql(std::to_string(bound < 0 ? 0 : bound));
  b.sql(") AS matching");
  return std::move(b).done();
}

}  // namespace tarn
