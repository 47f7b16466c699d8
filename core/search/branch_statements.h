// The plain shapes of the weighted-branch ranking: the full-text short and long forms
// (local or replica) and the id-list statement. Each ranks every row its main condition
// finds by the weight of the first branch that holds, then by id, highest first. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/search_statement.h"

namespace tarn {

// The short form over table: main text q in every column, the tags and title branches,
// and the url phrase branch when the query is an address.
[[nodiscard]] SearchStatement shortForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                                        const std::string& q, const SearchQuery& sq, std::string_view limit,
                                        std::string_view offset);

// The long form over table: mainText finds the rows, and the quoted, required and touse
// texts weigh them in the five branches.
[[nodiscard]] SearchStatement longForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                                       const std::string& mainText, const std::string& quoted,
                                       const std::string& required, const std::string& touse,
                                       const std::vector<Addition>& additions, std::string_view limit,
                                       std::string_view offset);

// The id-list statement: the rows of idList (already checked to be digits and commas),
// weighed by containment of the plain words.
[[nodiscard]] SearchStatement idListStatement(const SearchQuery& sq, std::string_view idList,
                                              std::string_view limit, int64_t rangeOffset);

}  // namespace tarn
