/*
 * Copies the query text unchanged into both text fields of a SearchQuery.
 */
#include "query.h"

namespace tarn {

SearchQuery readDirectives(std::string_view q, bool worksafe, bool& filterHTTPS) {
  (void)worksafe; (void)filterHTTPS;
  SearchQuery sq;
  sq.query = std::string(q);
  sq.queryNoQuotes = sq.query;
  return sq;
}

}  // namespace tarn
