// The relevance ranking's statements: the local full-text statement, the replica id
// statement and the id-list statement, which all score a row alike, so a sharded
// index gives the page the whole index gives. Pure; any thread.
//
// Rows that hold every wanted term come first; within that and among the others, the
// score (see relevanceScore in the .cpp and the README) decides, then the id, highest
// first. The candidates are bounded: each full-text search keeps its best rows only.
#pragma once

#include <cstdint>
#include <string_view>

#include "search/query.h"
#include "search/relevance_terms.h"
#include "search/search_statement.h"

namespace tarn {

// The best candidates of each search are at least this many, and always the page's
// reach (limit plus offset); rows past them are not ranked.
inline constexpr int64_t kRelevancePool = 100;

// One page of the local index in the relevance order; limit and offset are decimal texts.
[[nodiscard]] SearchStatement relevanceStatement(const SearchQuery& sq, std::string_view limit,
                                                 std::string_view offset);

// The ids of one replica table in the relevance order; repLim and repOffset as the
// fan-out's relevance paging gives them.
[[nodiscard]] SearchStatement relevanceReplicaStatement(std::string_view shard, std::string_view repLim,
                                                        std::string_view repOffset, const SearchQuery& sq);

// The rows of the replicas' ids (digits and commas) in the relevance order, scored on
// the local index as a whole.
[[nodiscard]] SearchStatement relevanceIdListStatement(const SearchQuery& sq, std::string_view idList,
                                                       std::string_view limit, int64_t rangeOffset);

}  // namespace tarn
