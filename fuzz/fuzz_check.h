// Shared by the fuzz targets: a property check that stops the run with a message, so
// libFuzzer keeps the input that broke it, and a few helpers to read fuzzed bytes.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/text.h"

namespace tarn::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7F && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02X", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// True when every "&" in s starts one of the references the escapers write:
// &amp; &lt; &gt; or a decimal &#N;.
inline bool ampersandsAreReferences(std::string_view s) {
  for (size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1)) {
    std::string_view rest = s.substr(at);
    if (rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;")) continue;
    if (!rest.starts_with("&#")) return false;
    size_t i = 2;
    while (i < rest.size() && isAsciiDigit(rest[i])) ++i;
    if (i == 2 || i >= rest.size() || rest[i] != ';') return false;
  }
  return true;
}

// The scheme a browser reads from url, lower-cased; empty for a relative URL. Leading
// blanks and control bytes are skipped and tab, LF and CR dropped, as browsers do; the
// scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
inline std::string browserScheme(std::string_view url) {
  std::string clean;
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  for (; i < url.size(); ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') clean.push_back(url[i]);
  std::string scheme;
  for (char c : clean) {
    if (c == ':') return scheme;
    bool letter = isAsciiAlpha(c);
    bool other = isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && !scheme.empty())) return {};
    scheme.push_back(asciiLower(c));
  }
  return {};
}

inline bool schemeIsHarmless(std::string_view url) {
  std::string s = browserScheme(url);
  return s.empty() || s == "http" || s == "https" || s == "mailto";
}

// The body of a JSON string literal (RFC 8259), without its quotes.
inline bool isJsonStringBody(std::string_view s) {
  if (!tarn::isValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (i + 4 >= s.size()) return false;
        for (size_t k = 1; k <= 4; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
        i += 4;
        break;
      default: return false;
    }
  }
  return true;
}

inline size_t countOf(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace tarn::fuzz

// CHECK(cond, detail): detail is any text that helps read the failure (often the input).
#define CHECK(cond, detail) \
  do {                       \
    if (!(cond)) ::tarn::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
