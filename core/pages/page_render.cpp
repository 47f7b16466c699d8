#include "pages/page_render.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "pages/template_cache.h"
#include "render/templates.h"
#include "search/results.h"

namespace tarn {
namespace {

// Shared by every connection thread for the life of the process.
TemplateCache& pageTemplates() {
  static TemplateCache cache(kMaxTemplateBytes);
  return cache;
}

void renderErrorReport(ResponseWriter& w, errorReport report, int status, bool json) {
  w.writeHeader(status);
  // A handler that knows when to come back (a full search queue) has said so already.
  if (status == 503 && w.headerValue("Retry-After").empty()) w.setHeader("Retry-After", kRetryAfterSeconds);
  if (json) {
    // JSON-escaped like every text of the JSON results, so the answer always parses.
    w.setHeader("Content-Type", "application/json");
    render(w, "coreassets/json/error.json", errorReport{JSONRealEscapeString(report.Error)});
    return;
  }
  render(w, "coreassets/error.html", report);
}

}  // namespace

void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record) {
  std::string error;
  std::shared_ptr<const ParsedTemplate> t = pageTemplates().get(path, error);
  if (!t) {
    logLine("template " + path + ": " + error);
    w.fail();
    return;
  }
  std::string out;
  // A render that stops early keeps its output; the operator learns the template is broken.
  if (std::string reason; !renderParsed(*t, record, out, reason))
    logLine(oneLine("template " + path + " stopped part-way: " + reason));
  w.write(out);
}

void renderError(ResponseWriter& w, std::string error, int status, bool json, std::string_view query) {
  renderErrorReport(w, errorReport{std::move(error), false, std::string(query)}, status, json);
}

void renderDatabaseUnavailable(ResponseWriter& w, std::string error, bool json, std::string_view query) {
  logLine("local database: " + error);
  renderErrorReport(w, errorReport{std::move(error), true, std::string(query)}, 503, json);
}

}  // namespace tarn
