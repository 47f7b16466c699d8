#include "render/escape.h"

#include <array>

#include "base/ascii.h"
#include "base/percent.h"
#include "base/text.h"

namespace tarn {
namespace {

// The entity for c when it must not appear raw in HTML text or a quoted attribute.
std::string_view htmlEntity(char c) {
  switch (c) {
    case '\0': return "\xEF\xBF\xBD";
    case '"': return "&#34;";
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

// Bytes a URL may hold unencoded: the unreserved and the reserved characters.
constexpr std::array<bool, 256> kUrlAllowed = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!#$&'()*+,/:;=?@[]")) t[c] = true;
  return t;
}();

void appendJsEscape(std::string& out, unsigned c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(lowerHexDigit((c >> shift) & 0xF));
}

}  // namespace

std::string escapeHtmlText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    std::string_view e = htmlEntity(c);
    if (e.empty()) out.push_back(c);
    else out += e;
  }
  return out;
}

std::string escapeHtmlUnquotedAttr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case ' ': out += "&#32;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case '\v': out += "&#11;"; break;
      case '=': out += "&#61;"; break;
      case '`': out += "&#96;"; break;
      default: {
        std::string_view e = htmlEntity(c);
        if (e.empty()) out.push_back(c);
        else out += e;
      }
    }
  }
  return out;
}

bool urlSchemeIsSafe(std::string_view url) {
  // A scheme ends at the first ":" that comes before any "/", "?" or "#".
  size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;
  // Browsers drop white space and control bytes around and inside a scheme; dropping
  // them all here can only turn a harmless relative URL into a refused one.
  std::string scheme;
  for (char ch : url.substr(0, end)) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) continue;
    scheme.push_back(asciiLower(ch));
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string normalizeUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '%') {
      bool valid = i + 2 < url.size() && hexDigitValue(url[i + 1]) >= 0 && hexDigitValue(url[i + 2]) >= 0;
      if (valid) out.push_back('%');
      else out += "%25";
    } else if (kUrlAllowed[c]) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

std::string filterAndNormalizeUrl(std::string_view v) {
  if (!urlSchemeIsSafe(v)) return "#";
  return normalizeUrl(v);
}

std::string escapeUrlQueryComponent(std::string_view v) { return percentEncode(v); }

namespace {

// U+2028 or U+2029 at v[i], which end a line in older script engines, and so a string.
[[nodiscard]] unsigned lineSeparatorAt(std::string_view v, size_t i) {
  if (i + 2 < v.size() && static_cast<unsigned char>(v[i]) == 0xE2 && static_cast<unsigned char>(v[i + 1]) == 0x80) {
    if (static_cast<unsigned char>(v[i + 2]) == 0xA8) return 0x2028;
    if (static_cast<unsigned char>(v[i + 2]) == 0xA9) return 0x2029;
  }
  return 0;
}

// Appends v as JS string content; regexp also backslashes the regexp metacharacters.
void appendJsContent(std::string& out, std::string_view v, bool regexp) {
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': case '\'': case '`': case '<': case '>': case '&': case '+': case '=':
        appendJsEscape(out, c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      appendJsEscape(out, c);
    } else if (unsigned sep = lineSeparatorAt(v, i)) {
      appendJsEscape(out, sep);
      i += 2;
    } else if (regexp && c == '-') {
      appendJsEscape(out, c);  // "\-" is refused outside a class by unicode-mode expressions
    } else if (regexp && std::string_view("^$.*?()[]{}|/").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string escapeJsString(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  appendJsContent(out, v, false);
  out.push_back('"');
  return out;
}

std::string escapeJsStringContent(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  appendJsContent(out, v, false);
  return out;
}

std::string escapeJsRegexpContent(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  appendJsContent(out, v, true);
  return out;
}

std::string escapeCssStringContent(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(ch) || c >= 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('\\');
      if (c >> 4) out.push_back(lowerHexDigit(c >> 4));
      out.push_back(lowerHexDigit(c));
      out.push_back(' ');
    }
  }
  return out;
}

std::string escapeJsonStringContent(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const CodePoint cp = decodeAt(v, i);
    const char32_t c = cp.value;
    if (c == '\\') {
      // The escapes the results' JSON escaping writes pass as they are; any other
      // backslash is the value's own.
      const char next = i + 1 < v.size() ? v[i + 1] : '\0';
      if (next && std::string_view("\\bfnrt").find(next) != std::string_view::npos) {
        out.append(v.substr(i, 2));
        i += 2;
      } else {
        out += "\\\\";
        i += 1;
      }
      continue;
    }
    if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'' || c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029)
      appendJsEscape(out, c);
    else
      appendUtf8(out, c);  // an invalid byte decodes as U+FFFD
    i += cp.length;
  }
  return out;
}

std::string filterCssValue(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (!(isAsciiAlnum(ch) || c == '-' || c == '#' || c == '%' || c == '.'))
      return std::string(kInertWord);
  }
  return std::string(v);
}

}  // namespace tarn
