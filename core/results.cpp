/*
 * Turns fetched rows into the results of a page: readResults takes one row at a time, has
 * makeResult build a record from its columns and appends it, raising the count with each, until
 * the rows end or a fetch fails.
 */
#include "results.h"

namespace tarn {

TextsToFind textsToFind(const SearchQuery&) { return {}; }
int64_t locateMatch(std::string_view, const SearchQuery&, const TextsToFind&) { return 0; }
std::string bodySnippet(std::string_view body, int64_t) { return std::string(body); }
std::string substr(std::string_view s, int64_t, int64_t) { return std::string(s); }
std::string JSONRealEscapeString(std::string_view value) { return std::string(value); }

// Columns are taken by position, so c must hold at least five.
MySQLResults makeResult(const std::vector<std::string>& c, const SearchQuery&, const TextsToFind&, bool) {
  return {c[0], c[1], c[2], c[3], c[4]};
}

bool readResults(Rows& rows, const SearchQuery& sq, bool json, PageData& res, int64_t& countResults,
                 std::string& error) {
  TextsToFind find = textsToFind(sq);
  std::vector<std::string> columns;
  for (;;) {
    Rows::Fetch f = rows.next(columns, error);
    if (f == Rows::Fetch::End) break;
    if (f == Rows::Fetch::Failed) return false;
    res.DBResults.push_back(makeResult(columns, sq, find, json));
    ++countResults;
  }
  rows.close();
  return true;
}

}  // namespace tarn
