#include "pages/page_render.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "pages/template_cache.h"
#include "render/templates.h"

namespace tarn {
namespace {

// Shared by every connection thread for the life of the process.
TemplateCache& pageTemplates() {
  static TemplateCache cache(kMaxTemplateBytes);
  return cache;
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
  (void)renderParsed(*t, record, out);  // a render that stops early keeps its output
  w.write(out);
}

void renderError(ResponseWriter& w, std::string error) {
  render(w, "coreassets/error.html", errorReport{std::move(error)});
}

}  // namespace tarn
