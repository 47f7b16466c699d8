#include "pages/surprise_page.h"

#include "db/db.h"
#include "pages/page_render.h"
#include "pages/preferences.h"
#include "render/views.h"

namespace tarn {
namespace {

const char* const kSurpriseAny =
    "select url from tindex where worksafe = 1 and surprise = 1 order by rand() limit 1";
const char* const kSurpriseHttp =
    "select url from tindex where worksafe = 1 and surprise = 1 and http = 1 order by rand() limit 1";

}  // namespace

void surprise(ResponseWriter& w, const Request& r) {
  bool filterHTTPS = readPreferences(r).filterHTTPS;
  std::string error;
  auto db = Connection::open(localDbSettings(), error);
  if (!db) return renderDatabaseUnavailable(w, error);
  if (!db->ping(error)) return renderDatabaseUnavailable(w, error);
  Statement sqlQuery;
  sqlQuery.text = filterHTTPS ? kSurpriseHttp : kSurpriseAny;
  auto rows = db->execute(sqlQuery, error);
  if (!rows) return renderError(w, error);
  surpriseURL page;
  std::vector<std::string> columns;
  for (;;) {
    Rows::Fetch f = rows->next(columns, error);
    if (f == Rows::Fetch::End) break;
    if (f != Rows::Fetch::Row) return renderError(w, error);
    page.Url = columns.at(0);
  }
  rows->close();
  db->close();
  render(w, "coreassets/surprise.html", page);
}

}  // namespace tarn
