// The page template engine: parses a template file and renders it with a record,
// escaping every value for the HTML context it lands in (text, attribute, URL, script,
// style). Parsing and rendering are pure; renderTemplate reads the file on every call
// (nothing is cached, so an edited template shows on the next request).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "response.h"
#include "template_value.h"
#include "views.h"

namespace tarn {

// Largest template file read; a bigger one (or a device) counts as unreadable.
inline constexpr size_t kMaxTemplateBytes = 8u << 20;

struct ParsedTemplate;  // the parse tree, opaque

// Parses template source; on failure returns nullptr and sets error.
[[nodiscard]] std::shared_ptr<const ParsedTemplate> parseTemplate(std::string_view source, std::string& error);

// Renders into out. Returns false when rendering stopped early (say, a field the record
// lacks); what was written until then stays in out.
bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out);

// Reads, parses and renders the template file at path into w. A missing, irregular,
// oversized or unparsable file logs one dated line and ends the request through w.fail().
// A failure while rendering stops there, keeps what was written and reports nothing.
void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record);

template <class View>
void render(ResponseWriter& w, const std::string& path, const View& view) {
  renderTemplate(w, path, toRecord(view));
}

}  // namespace tarn
