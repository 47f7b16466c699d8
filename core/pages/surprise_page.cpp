#include "pages/surprise_page.h"

#include <random>
#include <string>

#include "db/db.h"
#include "pages/page_render.h"
#include "pages/preferences.h"
#include "pages/search_places.h"
#include "render/views.h"

namespace tarn {
namespace {

// The qualifying rows are counted, then one of them is read at a random place in the
// table's own order: a uniform pick that never sorts the table.
const char* const kCountAny = "select count(*) from tindex where worksafe = 1 and surprise = 1";
const char* const kCountHttp = "select count(*) from tindex where worksafe = 1 and surprise = 1 and http = 1";
const char* const kPickAny = "select url from tindex where worksafe = 1 and surprise = 1 limit ";
const char* const kPickHttp = "select url from tindex where worksafe = 1 and surprise = 1 and http = 1 limit ";

// A uniform whole number in [0, n).
[[nodiscard]] uint64_t randomBelow(uint64_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine);
}

// The single column of every row of statement text, the last one kept (empty when none);
// false with error set on failure.
[[nodiscard]] bool readLastColumn(Connection& db, const std::string& text, std::string& value, std::string& error) {
  Statement sqlQuery;
  sqlQuery.text = text;
  auto rows = db.execute(sqlQuery, error);
  if (!rows) return false;
  std::vector<std::string> columns;
  for (;;) {
    Rows::Fetch f = rows->next(columns, error);
    if (f == Rows::Fetch::End) break;
    if (f != Rows::Fetch::Row) return false;
    value = columns.at(0);
  }
  rows->close();
  return true;
}

}  // namespace

void surprise(ResponseWriter& w, const Request& r) {
  bool filterHTTPS = readPreferences(r).filterHTTPS;
  // The pick counts over the whole table: it waits for a place in the costly lane, so
  // a crowd of surprises never holds up a cheap search.
  Admission::Place place = enterCostly(r);
  if (!place) return renderNoPlace(w, place, false);
  std::string error;
  auto db = Connection::open(searchDbSettings(), error);
  if (!db) return renderDatabaseUnavailable(w, error);
  if (!db->ping(error)) return renderDatabaseUnavailable(w, error);
  StatementWatch watch(r, db->threadId());
  std::string count;
  if (!readLastColumn(*db, filterHTTPS ? kCountHttp : kCountAny, count, error)) return renderError(w, error);
  surpriseURL page;
  const uint64_t n = count.empty() ? 0 : std::stoull(count);
  if (n > 0) {
    // Only a decimal number enters the statement.
    std::string pick = std::string(filterHTTPS ? kPickHttp : kPickAny) + std::to_string(randomBelow(n)) + ",1";
    if (!readLastColumn(*db, pick, page.Url, error)) return renderError(w, error);
  }
  db->close();
  render(w, "coreassets/surprise.html", page);
}

}  // namespace tarn
