// The contextual escapers of the template engine, one per place a value can land.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// HTML text, RCDATA and quoted attribute values: NUL as U+FFFD and " & ' + < > as
// &#34; &amp; &#39; &#43; &lt; &gt;.
[[nodiscard]] std::string escapeHtmlText(std::string_view v);

// Unquoted attribute values: as escapeHtmlText, plus white space, "=" and "`".
[[nodiscard]] std::string escapeHtmlUnquotedAttr(std::string_view v);

// A value at the start of a URL attribute: an unsafe scheme becomes "#"; then the URL is
// normalised (bytes not allowed percent-encoded, valid %XX kept). Not entity-escaped.
[[nodiscard]] std::string filterAndNormalizeUrl(std::string_view v);

// A value inside a URL's query: percent-encoded as a query component.
[[nodiscard]] std::string escapeUrlQueryComponent(std::string_view v);

// A value in script: a quoted JS string literal with < > & ' " U+2028 U+2029 as \uXXXX.
[[nodiscard]] std::string escapeJsString(std::string_view v);

// A value in CSS: kept when it is a plain CSS word, else an inert word.
[[nodiscard]] std::string filterCssValue(std::string_view v);

}  // namespace tarn
