/*
 * Escapes HTML text in one pass, byte by byte; the remaining functions return a copy of their
 * input.
 */
#include "escape.h"

namespace tarn {

// Output is never rescanned, but escaping twice changes the text: "&lt;" comes back as "&amp;lt;".
std::string escapeHtmlText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Bytes of multi-byte UTF-8 characters match no case, so they pass through intact.
      default: out.push_back(c);
    }
  }
  return out;
}
std::string escapeHtmlUnquotedAttr(std::string_view v) { return std::string(v); }
std::string filterAndNormalizeUrl(std::string_view v) { return std::string(v); }
std::string escapeUrlQueryComponent(std::string_view v) { return std::string(v); }
std::string escapeJsString(std::string_view v) { return std::string(v); }
std::string filterCssValue(std::string_view v) { return std::string(v); }

}  // namespace tarn
