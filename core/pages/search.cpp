#include "pages/search.h"

#include "base/ascii.h"
#include "base/config.h"
#include "base/log.h"
#include "db/db.h"
#include "pages/bangs.h"
#include "pages/page_render.h"
#include "pages/preferences.h"
#include "pages/search_places.h"
#include "render/views.h"
#include "search/fanout.h"
#include "search/query.h"
#include "search/results.h"
#include "search/statements.h"
#include "search/words.h"

namespace tarn {
namespace {

// An optional sign and decimal digits within the signed 64-bit range; 0 otherwise.
int64_t parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!isAsciiDigit(c)) return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(negative ? ~v + 1 : v);
}

const std::string* firstValue(const QueryParams& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? nullptr : &it->second.front();
}

QueryBounds queryBounds() {
  const Config& c = config();
  return {static_cast<size_t>(c.maxQueryBytes), static_cast<size_t>(c.maxQueryWords),
          static_cast<size_t>(c.maxQueryPrefixes)};
}

void renderResults(ResponseWriter& w, bool json, const PageData& res) {
  if (json) {
    w.setHeader("Content-Type", "application/json");
    render(w, "coreassets/json/results.json", res);
  } else {
    render(w, "coreassets/results.html", res);
  }
}

// The extra paging fields of the results page: where this page's results lie and
// how to get back. Only a page with a positive offset has a page before it.
void setPageRange(PageData& res, const Paging& paging, int64_t countResults) {
  if (countResults > 0 && paging.offsetInt >= 0) {
    const uint64_t first = static_cast<uint64_t>(paging.offsetInt) + 1;
    res.Start = std::to_string(first);
    res.Range = countResults == 1 ? "Result " + res.Start
                                  : "Results " + res.Start + "–" +
                                        std::to_string(first + static_cast<uint64_t>(countResults) - 1);
  }
  if (paging.pageInt > 1) res.PrevPage = std::to_string(paging.pageInt - 1);
  res.PastEnd = countResults == 0 && paging.pageInt > 1;
}

}  // namespace

QueryParams parseQueryParams(std::string_view rawQuery) {
  QueryParams m;
  std::string unused;
  // Skipping never fails; the handler reads three names, so a query string of thousands
  // of pairs must not cost thousands of entries.
  (void)readUrlEncoded(rawQuery, BadPair::Skip, m, unused, PairBounds{kMaxQueryPairs});
  return m;
}

Paging pagingFor(std::string_view p) {
  Paging g;
  g.pageInt = parseInt64(p);
  // Signed 64-bit arithmetic that wraps as two's complement instead of overflowing.
  uint64_t offset = static_cast<uint64_t>(g.pageInt);
  if (g.pageInt > 0) offset -= 1;
  g.offsetInt = static_cast<int64_t>(offset * static_cast<uint64_t>(kPageSize));
  g.offset = std::to_string(g.offsetInt);
  g.nextPage = g.pageInt == 0 ? "2" : std::to_string(static_cast<int64_t>(static_cast<uint64_t>(g.pageInt) + 1));
  return g;
}

void handler(ResponseWriter& w, const Request& r) {
  auto [worksafe, filterHTTPS] = readPreferences(r);
  QueryParams m = parseQueryParams(r.rawQuery);
  bool json = r.path.find("/json") != std::string::npos;
  if (json && m.count("nsfw")) worksafe = false;
  const std::string* p = firstValue(m, "p");
  Paging paging = pagingFor(p ? *p : "0");

  const std::string* q = firstValue(m, "q");
  if (!q || q->empty()) {
    const char* landing = r.path != "/" && json ? "coreassets/json/json.html" : "coreassets/form.html";
    render(w, landing, indexPage{});
    return;
  }
  if (!json && q->find_first_of("!&") != std::string::npos) searchredirect(w, r, *q);

  // A long query is cut, not refused; the page says so.
  CutQuery cut = cutQuery(*q, queryBounds());
  SearchQuery sq = readDirectives(cut.text, worksafe, filterHTTPS);
  analyseWords(sq);

  Admission::Place place = enterSearch(r, cut.text);
  if (!place) return renderNoPlace(w, place, json);
  FanoutOutcome fan = fanOut(sq, kPageSize, paging.offsetInt);

  std::string error;
  auto db = Connection::open(searchDbSettings(), error);
  if (!db) return renderDatabaseUnavailable(w, error, json);
  if (!db->ping(error)) return renderDatabaseUnavailable(w, error, json);
  Statement sqlQuery = localStatement(sq, fan, std::to_string(kPageSize), paging.offset);

  PageData res;
  // On the JSON routes every text of the page is JSON-escaped, so the answer always parses.
  res.Query = json ? JSONRealEscapeString(cut.text) : std::string(cut.text);
  res.QueryCut = cut.cut;
  int64_t countResults = 0;
  if (!fan.noresults) {
    StatementWatch watch(r, db->threadId());
    // The lane follows the statement's own cost, not the replicas' or the session's.
    SearchCost cost(cut.text);
    auto rows = db->execute(sqlQuery, error);
    if (!rows) {
      error.insert(error.begin(), '\n');
      writeStdout(error);
      PageData failed;
      failed.Query = std::move(res.Query);
      failed.Page = "0";
      failed.QueryCut = cut.cut;
      renderResults(w, json, failed);
      return;
    }
    if (!readResults(*rows, sq, json, res, countResults, error)) return renderError(w, error, 500, json);
  }
  db->close();
  // A page can be short while later pages still hold results: with replicas each one
  // answers only its share of the page, so one share running dry cuts the page. A page
  // of three results or more therefore offers the next one, not only a full page.
  res.FindMore = countResults >= kPageSize || countResults > 2;
  res.Page = paging.nextPage;
  setPageRange(res, paging, countResults);
  renderResults(w, json, res);
}

}  // namespace tarn
