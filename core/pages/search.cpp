#include "pages/search.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/config.h"
#include "base/decimal.h"
#include "base/log.h"
#include "base/metrics.h"
#include "db/db.h"
#include "pages/bangs.h"
#include "pages/page_render.h"
#include "pages/preferences.h"
#include "pages/search_notes.h"
#include "pages/search_places.h"
#include "render/views.h"
#include "search/fanout.h"
#include "search/query.h"
#include "search/results.h"
#include "search/statements.h"
#include "search/words.h"

namespace tarn {
namespace {

// The page number: an optional sign and decimal digits within the signed 64-bit range.
constexpr DecimalSyntax kPageSyntax{.plus = true, .minus = true};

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

// A failed search statement: its text on standard output after a line feed, then the
// results page with no results and Page "0". Of res only the query fields are shown.
// A statement the server's own time limit stopped says so, with 503: an empty page
// would read as "no results".
void renderStatementFailure(ResponseWriter& w, bool json, std::string_view error, const PageData& res,
                            bool stopped) {
  std::string text(1, '\n');
  writeStdout(text.append(error));
  PageData failed;
  failed.Query = res.Query;
  failed.QueryCut = res.QueryCut;
  failed.Page.assign(1, '0');  // not = "0": GCC 12 misreads that copy under -Wrestrict
  failed.Stopped = stopped;
  w.setResultRows(0);
  if (stopped) {
    w.writeHeader(503);
    w.setHeader("Retry-After", kRetryAfterSeconds);
  }
  renderResults(w, json, failed);
}

// The extra paging fields of the results page: where this page's results lie and
// how to get back. Only a page with a positive offset and results has a page before
// it; a page past the end offers the last page instead.
void setPageRange(PageData& res, const Paging& paging, int64_t countResults) {
  if (countResults > 0 && paging.offsetInt >= 0) {
    const uint64_t first = static_cast<uint64_t>(paging.offsetInt) + 1;
    res.Start = std::to_string(first);
    res.Range = countResults == 1 ? "Result " + res.Start
                                  : "Results " + res.Start + "–" +
                                        std::to_string(first + static_cast<uint64_t>(countResults) - 1);
  }
  res.PastEnd = countResults == 0 && paging.pageInt > 1;
  if (paging.pageInt > 1 && !res.PastEnd) res.PrevPage = std::to_string(paging.pageInt - 1);
}

// The rows the local full-text search matches, counted up to bound; nothing when the
// count cannot be had.
std::optional<int64_t> countMatches(Connection& db, const SearchQuery& sq, int64_t bound) {
  std::optional<SearchStatement> count = localMatchCount(sq, bound);
  if (!count) return std::nullopt;
  std::string error;
  auto rows = db.execute(*count, error);
  std::vector<std::string> columns;
  if (!rows || rows->next(columns, error) != Rows::Fetch::Row || columns.size() != 1) return std::nullopt;
  rows->close();
  return parseDecimal(columns[0], DecimalSyntax{});
}

// Whether the next page holds results, and past the end the last page that does. After
// the local full-text search a full page asks for one more match, and an empty page
// counts the matches before it. After a fan-out each share answers for its own part of
// a page, which no cheap count tells, so the next page is offered by FindMore and a
// page past the end links back to page 1.
void setNextAndLastPage(PageData& res, Connection& db, const SearchQuery& sq, bool localSearch,
                        const Paging& paging, int64_t countResults) {
  constexpr int64_t kFarthest = int64_t{1} << 48;  // an offset no index reaches
  const bool countable = localSearch && paging.offsetInt >= 0 && paging.offsetInt < kFarthest;
  if (countResults >= kPageSize) {
    const int64_t seen = paging.offsetInt + kPageSize;
    std::optional<int64_t> n = countable ? countMatches(db, sq, seen + 1) : std::nullopt;
    res.NextPage = n ? *n > seen : res.FindMore;
  } else {
    res.NextPage = !localSearch && countResults > 0 && res.FindMore;
  }
  if (res.PastEnd) {
    std::optional<int64_t> n = countable ? countMatches(db, sq, paging.offsetInt) : std::nullopt;
    res.LastPage = n && *n > 0 ? std::to_string((*n + kPageSize - 1) / kPageSize) : "1";
  }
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
  g.pageInt = parseDecimal(p, kPageSyntax).value_or(0);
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
  if (!db) return renderDatabaseUnavailable(w, error, json, cut.text);
  if (!db->ping(error)) return renderDatabaseUnavailable(w, error, json, cut.text);
  SearchStatement sqlQuery = localStatement(sq, fan, std::to_string(kPageSize), paging.offset);

  PageData res;
  // On the JSON routes every text of the page is JSON-escaped, so the answer always parses.
  res.Query = json ? JSONRealEscapeString(cut.text) : std::string(cut.text);
  res.QueryCut = cut.cut;
  int64_t countResults = 0;
  if (!fan.noresults) {
    const auto started = std::chrono::steady_clock::now();
    StatementWatch watch(r, db->threadId());
    // The lane follows the statement's own cost, not the replicas' or the session's.
    SearchCost cost(cut.text);
    auto rows = db->execute(sqlQuery, error);
    if (!rows) return renderStatementFailure(w, json, error, res, db->stoppedByTimeLimit());
    const RowsRead read = readResults(*rows, sq, json, res, countResults, error);
    metrics().searchStatementSeconds.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    switch (read) {
      case RowsRead::All:
        break;
      case RowsRead::RowFailed:
        return renderError(w, error, 500, json, cut.text);
      case RowsRead::StatementFailed:
        // A page cut short by a failing server is no answer: as if the statement failed.
        return renderStatementFailure(w, json, error, res, rows->stoppedByTimeLimit());
    }
  }
  // A page can be short while later pages still hold results: with replicas each one
  // answers only its share of the page, so one share running dry cuts the page. A page
  // of three results or more therefore offers the next one, not only a full page.
  res.FindMore = countResults >= kPageSize || countResults > 2;
  res.Page = paging.nextPage;
  setPageRange(res, paging, countResults);
  if (!json) {
    res.Filters = filterLine(sq);
    res.FilterPreferences = hasPreferenceFilter(sq);
    res.UnknownShortcut = unknownShortcut(*q);
  }
  if (!json && !fan.noresults)
    setNextAndLastPage(res, *db, sq, sqlQuery.form != SearchStatement::Form::IdList, paging, countResults);
  else if (res.PastEnd)
    res.LastPage.assign(1, '1');  // not = "1": GCC 12 misreads that copy under -Wrestrict
  db->close();
  w.setResultRows(countResults);
  renderResults(w, json, res);
}

}  // namespace tarn
