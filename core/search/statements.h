// The ranked search statements: each is a statement text plus its ordered bound values.
// Only fixed SQL, a replica's quoted table name, validated ids and decimal numbers go
// into a text; every request text is bound. Pure: never touches the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "db/statement.h"
#include "search/query.h"

namespace tarn {

// A search statement and which of the ranked forms it is.
struct SearchStatement : Statement {
  enum class Form { ReplicaLong, ReplicaShort, IdList, LocalLong, LocalShort, Fixed };
  Form form = Form::Fixed;
};

// What the replica fan-out hands to the statement choice.
struct FanoutOutcome {
  bool noservers = true;
  int64_t numServers = 0;
  int64_t serverCount = 0;
  bool repsearchfail = false;
  bool noresults = false;
  std::string idList;  // comma-separated decimal ids
  int64_t rangeOffset = 0;
};

// Results on one page: the limit of the local statement and the step of the paging.
inline constexpr int64_t kPageSize = 12;

// `shard` as a quoted identifier: backticks around it, an inner backtick doubled.
[[nodiscard]] std::string quoteIdentifier(std::string_view name);

// The replica id statement for one replica table: the long form when the query has
// several words and is no address, and either has no double quote or carries operator
// words; the short form otherwise. Shaped by plan (see SearchPlan; both plans give the
// same ids in the same order).
[[nodiscard]] SearchStatement replicaIdStatement(std::string_view shard, std::string_view repLimStr,
                                           std::string_view repOffsetStr, const SearchQuery& sq,
                                           SearchPlan plan = config().plan);

// The local statement: the id-list statement after a complete, failure-free fan-out,
// else the local full-text statement, in the short form for an exact phrase, an address,
// one word or no word, in the long form otherwise; shaped by plan. lim and offset are
// decimal texts. The id-list statement has one shape: it ranks at most a page of ids,
// which a tiered plan cannot make cheaper.
[[nodiscard]] SearchStatement localStatement(const SearchQuery& sq, const FanoutOutcome& fan,
                                       std::string_view lim, std::string_view offset,
                                       SearchPlan plan = config().plan);

// The rows that the local full-text statement's row filter passes, unranked and counted
// up to bound (one column, the count): whether a later page holds results, or which
// page is the last that does, without ranking every match again.
[[nodiscard]] SearchStatement localMatchCount(const SearchQuery& sq, int64_t bound);

// True when a bound text could make a full-text test driven by its index and the same
// test made row by row disagree (a "(" group, or a "-" before a phrase); a statement
// with such a text keeps the plain shape.
[[nodiscard]] bool needsPlainPlan(std::string_view text);

}  // namespace tarn
