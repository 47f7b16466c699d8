// The contextual escapers of the template engine, one per place a value can land.
// Every function treats its input as bytes, so invalid UTF-8 and NUL bytes pass through
// them without breaking the escaping. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// HTML text, RCDATA and quoted attribute values: NUL as U+FFFD and " & ' + < > as
// &#34; &amp; &#39; &#43; &lt; &gt;.
[[nodiscard]] std::string escapeHtmlText(std::string_view v);

// Unquoted attribute values: as escapeHtmlText, plus white space, "=" and "`" as numeric
// references, so the value can neither end the attribute nor start another.
[[nodiscard]] std::string escapeHtmlUnquotedAttr(std::string_view v);

// True when url has no scheme, or the scheme http, https or mailto (ASCII case-insensitive).
// White space and control bytes in the scheme are ignored, as browsers strip them.
[[nodiscard]] bool urlSchemeIsSafe(std::string_view url);

// url with every byte that may not stand in a URL percent-encoded; a valid %XX is kept,
// a stray "%" becomes "%25". Not entity-escaped.
[[nodiscard]] std::string normalizeUrl(std::string_view url);

// A value at the start of a URL attribute: an unsafe scheme becomes "#"; then the URL is
// normalised (bytes not allowed percent-encoded, valid %XX kept). Not entity-escaped.
[[nodiscard]] std::string filterAndNormalizeUrl(std::string_view v);

// A value inside a URL's query: percent-encoded as a query component (only letters,
// digits and "-._~" stay as they are).
[[nodiscard]] std::string escapeUrlQueryComponent(std::string_view v);

// A value in a script expression: a quoted JS string literal holding escapeJsStringContent(v).
// Not entity-escaped.
[[nodiscard]] std::string escapeJsString(std::string_view v);

// A value inside a JS string literal (either quote): its content, with " ' ` < > & + =,
// U+2028 U+2029, control bytes and DEL as \uXXXX and the backslash as \\, so it can
// neither end the string nor the script around it. Not entity-escaped.
[[nodiscard]] std::string escapeJsStringContent(std::string_view v);

// A value inside a JS regular expression literal: text the expression matches literally,
// every regular-expression metacharacter backslashed and the characters of
// escapeJsStringContent escaped as there. Not entity-escaped.
[[nodiscard]] std::string escapeJsRegexpContent(std::string_view v);

// A value inside a CSS string (either quote): every ASCII byte other than a letter or a
// digit as a \HH escape closed by a blank. Not entity-escaped.
[[nodiscard]] std::string escapeCssStringContent(std::string_view v);

// A value inside a JSON string, given as JSON string content: its backslash escapes and
// control characters already done (see TemplateMode::Json). Escapes what is left: " < >
// & ' U+2028 U+2029 as \uXXXX, so the string cannot end early and stays inert inside an
// HTML page; a control character left raw as \u00XX; a backslash that starts none of
// the escapes \\ \b \f \n \r \t as \\; an invalid UTF-8 byte as U+FFFD. No backslash
// escape of the value is escaped again.
[[nodiscard]] std::string escapeJsonStringContent(std::string_view v);

// A value in CSS: kept when it is a plain CSS word (letters, digits, "-", "#", "%", "."),
// else the inert word "ZtarnZ". The empty value stays empty.
[[nodiscard]] std::string filterCssValue(std::string_view v);

// What a value that could not be written safely is replaced with in CSS and unquoted
// attribute values.
inline constexpr std::string_view kInertWord = "ZtarnZ";

}  // namespace tarn
