/*
 * Returns value-initialised results for any input; the handler leaves the response untouched.
 */
#include "search.h"

namespace tarn {

QueryParams parseQueryParams(std::string_view) { return {}; }
Paging pagingFor(std::string_view) { return {}; }
void handler(ResponseWriter&, const Request&) {}

}  // namespace tarn
