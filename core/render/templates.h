// The page template engine: parses template source and renders it with a record into a
// text, escaping every value for the HTML context it lands in (text, attribute, URL,
// script, style). Pure: no files, no I/O. Safe from any thread; a parsed template is
// immutable and may be rendered by many threads at once.
//
// Syntax:
//   {{.Name}}                                the field Name of the current record
//   {{if .Name}}...{{else}}...{{end}}        true: a true bool, a non-empty text or list
//   {{if not .Name}}...{{end}}               the test negated
//   {{range .List}}...{{else}}...{{end}}     once per element (the element is the record
//                                            inside); the else part when the list is empty
//   {{if $first}} {{if not $last}}           the element's place, inside range only
//   {{/* comment */}}                        nothing
//   {{- and -}}                              trim the white space next to the action
//
// The escaping of each value is decided at parse time from the HTML of the literal text
// before it, and inside script and style from where their text has got to: a value in a
// script expression is a quoted string, inside a JS string its content, inside a regular
// expression literal text; inside a CSS string its content. Comments of the template
// (HTML, script and style) are not written out, nor values inside them. A value inside a
// JS template literal, and script or style that leaves a string, regexp, template
// literal or comment open at the end of a branch or of its element, are parse errors.
// A value in a tag name, an attribute name or a markup declaration is a parse error
// (there is no safe way to write it), and so are branches of an if or range that leave
// the HTML in different places, except an attribute opened in one branch only
// (`{{if .On}}checked{{end}}`): that attribute then cannot take a value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "render/template_value.h"

namespace tarn {

struct ParsedTemplate;  // the parse tree, opaque

// Html: the template is an HTML page. Json: it is a JSON document; every value is JSON
// string content whose backslashes and control characters are already escaped (as the
// search results' JSON escaping leaves them), and the engine escapes the rest.
enum class TemplateMode : unsigned char { Html, Json };

// Parses template source; on failure returns nullptr and sets error.
[[nodiscard]] std::shared_ptr<const ParsedTemplate> parseTemplate(std::string_view source, std::string& error,
                                                                  TemplateMode mode = TemplateMode::Html);

// Renders into out. Returns false when rendering stopped early (say, a field the record
// lacks); what was written until then stays in out.
[[nodiscard]] bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out);
// The same; when rendering stops early, reason says why, naming the field.
[[nodiscard]] bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out,
                                std::string& reason);

}  // namespace tarn
