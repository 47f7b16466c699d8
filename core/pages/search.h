// The search flow `handler`: landing pages, then one page of at most 12 results as HTML
// or, on the JSON routes, JSON. Nothing survives the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "http/request.h"
#include "http/response.h"

namespace tarn {

// The URL parameters: pairs split at "&", a pair with ";" or failing to decode skipped,
// "+" read as a blank; values in arrival order. Only the first kMaxQueryPairs pairs
// are stored: the handler reads three names, and a query string of thousands of pairs
// must not cost thousands of entries.
inline constexpr size_t kMaxQueryPairs = 64;
using QueryParams = UrlEncodedFields;
[[nodiscard]] QueryParams parseQueryParams(std::string_view rawQuery);

// The paging of a request: the row offset and the next page, from the first value of p.
struct Paging {
  int64_t pageInt = 0;
  int64_t offsetInt = 0;
  std::string offset;    // decimal text of offsetInt
  std::string nextPage;  // `Page` of the results record
};
[[nodiscard]] Paging pagingFor(std::string_view p);

void handler(ResponseWriter& w, const Request& r);

}  // namespace tarn
