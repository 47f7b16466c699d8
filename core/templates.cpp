#include "templates.h"

namespace tarn {

struct ParsedTemplate {
  std::string source;
};

std::shared_ptr<const ParsedTemplate> parseTemplate(std::string_view source, std::string&) {
  return std::make_shared<ParsedTemplate>(ParsedTemplate{std::string(source)});
}

bool renderParsed(const ParsedTemplate& t, const TemplateRecord&, std::string& out) {
  out += t.source;
  return true;
}

void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record) {
  (void)path; (void)record;
  w.fail();
}

}  // namespace tarn
