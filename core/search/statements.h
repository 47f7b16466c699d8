// The one statement builder the search handler and the fan-out call: it picks the
// statement for a request by the ranking (weighted branches or relevance) and the plan,
// and each shape lives in a file of its own (branch_statements, tiered_plan,
// relevance_statements). Each statement is a text plus its ordered bound values: only
// fixed SQL, a replica's quoted table name, validated ids and decimal numbers go into a
// text; every request text is bound. Pure: never touches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "search/query.h"
#include "search/search_statement.h"
#include "search/statement_frame.h"
#include "search/tiered_plan.h"

namespace tarn {

// The replica id statement for one replica table: the long form when the query has
// several words and is no address, and either has no double quote or carries operator
// words; the short form otherwise. Shaped by plan (see SearchPlan; every plan gives the
// same ids in the same order). Under the relevance ranking, the relevance replica
// statement instead.
[[nodiscard]] SearchStatement replicaIdStatement(std::string_view shard, std::string_view repLimStr,
                                           std::string_view repOffsetStr, const SearchQuery& sq,
                                           SearchPlan plan = config().plan,
                                           Ranking ranking = config().ranking);

// The local statement: the id-list statement after a complete, failure-free fan-out,
// else the local full-text statement, in the short form for an exact phrase, an address,
// one word or no word, in the long form otherwise; shaped by plan. lim and offset are
// decimal texts. The id-list statement has one shape: it ranks at most a page of ids,
// which a tiered plan cannot make cheaper. Under the relevance ranking, the relevance
// id-list or local statement instead, by the same choice.
[[nodiscard]] SearchStatement localStatement(const SearchQuery& sq, const FanoutOutcome& fan,
                                       std::string_view lim, std::string_view offset,
                                       SearchPlan plan = config().plan,
                                       Ranking ranking = config().ranking);

// The rows that the local full-text statement's row filter passes, unranked and counted
// up to bound (one column, the count): whether a later page holds results, or which
// page is the last that does, without ranking every match again. Nothing under the
// relevance ranking, whose pages come from a bounded set of candidates that no such
// count tells.
[[nodiscard]] std::optional<SearchStatement> localMatchCount(const SearchQuery& sq, int64_t bound,
                                                             Ranking ranking = config().ranking);

}  // namespace tarn
