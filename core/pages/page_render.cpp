#include "pages/page_render.h"

#include <memory>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "render/templates.h"

namespace tarn {

void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record) {
  std::string source, error;
  if (!readBoundedFile(path, kMaxTemplateBytes, source, error)) {
    logLine("template " + path + ": " + error);
    w.fail();
    return;
  }
  const TemplateMode mode = path.ends_with(".json") ? TemplateMode::Json : TemplateMode::Html;
  std::shared_ptr<const ParsedTemplate> t = parseTemplate(source, error, mode);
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
