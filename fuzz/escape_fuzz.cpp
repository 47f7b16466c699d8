// The contextual escapers over any bytes: an escaped value can never leave the place it
// is written to, and decoding it the way a browser does gives the value back.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/entities.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "render/escape.h"

namespace {

bool isHex(char c) { return tarn::hexDigitValue(c) >= 0; }

// Percent-decodes as a URL consumer does: a valid %XX is one byte, anything else literal.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(static_cast<char>(tarn::hexDigitValue(s[i + 1]) * 16 + tarn::hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes a URL the escapers write may hold as they are.
bool isUrlByte(char c) {
  if (tarn::isAsciiAlnum(c)) return true;
  return std::string_view("-._~!#$&'()*+,/:;=?@[]%").find(c) != std::string_view::npos;
}

bool percentSignsValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) return false;
  return true;
}

std::string withNulReplaced(std::string_view s) { return tarn::replaceAll(s, std::string_view("\0", 1), "\xEF\xBF\xBD"); }

void checkHtml(std::string_view v, const std::string& in) {
  const std::string text = tarn::escapeHtmlText(v);
  CHECK(text.find_first_of(std::string_view("<>\"'+\0", 6)) == std::string::npos, in + " -> " + text);
  CHECK(tarn::fuzz::ampersandsAreReferences(text), in + " -> " + text);
  CHECK(tarn::decodeCharacterReferences(text) == withNulReplaced(v), in + " -> " + text);

  const std::string attr = tarn::escapeHtmlUnquotedAttr(v);
  CHECK(attr.find_first_of(std::string_view("<>\"'+=` \t\n\f\r\v\0", 14)) == std::string::npos, in + " -> " + attr);
  CHECK(tarn::fuzz::ampersandsAreReferences(attr), in + " -> " + attr);
  CHECK(tarn::decodeCharacterReferences(attr) == withNulReplaced(v), in + " -> " + attr);
}

void checkUrl(std::string_view v, const std::string& in) {
  const std::string norm = tarn::normalizeUrl(v);
  for (char c : norm) CHECK(isUrlByte(c), in + " -> " + norm);
  CHECK(percentSignsValid(norm), in + " -> " + norm);
  CHECK(percentDecoded(norm) == percentDecoded(v), in + " -> " + norm);

  const std::string filtered = tarn::filterAndNormalizeUrl(v);
  // What comes out is a relative URL or one of the three harmless schemes, both as the
  // browser reads the input and as it reads the output.
  CHECK(filtered == "#" || filtered == norm, in + " -> " + filtered);
  CHECK(tarn::fuzz::schemeIsHarmless(filtered), in + " -> " + filtered);
  if (filtered != "#") CHECK(tarn::fuzz::schemeIsHarmless(v), in + " -> " + filtered);
  // A refused scheme is one a browser could read as something other than a plain link.
  if (filtered == "#" && v != "#") CHECK(!tarn::urlSchemeIsSafe(v), in);

  const std::string component = tarn::escapeUrlQueryComponent(v);
  for (char c : component) {
    bool plain = tarn::isAsciiAlnum(c) ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    CHECK(plain, in + " -> " + component);
  }
  CHECK(percentSignsValid(component), in + " -> " + component);
  CHECK(percentDecoded(component) == v, in + " -> " + component);
}

// Undoes escapeJsString's escapes inside the quotes; false on one it never writes.
bool jsUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (i + 5 >= s.size()) return false;
    if (s[i + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t k = 2; k < 6; ++k) {
      if (!isHex(s[i + k])) return false;
      v = v * 16 + static_cast<unsigned>(tarn::hexDigitValue(s[i + k]));
    }
    if (v < 0x80) out.push_back(static_cast<char>(v));
    else if (v == 0x2028 || v == 0x2029) tarn::appendUtf8(out, v);
    else return false;
    i += 5;
  }
  return true;
}

void checkScript(std::string_view v, const std::string& in) {
  const std::string js = tarn::escapeJsString(v);
  CHECK(js.size() >= 2 && js.front() == '"' && js.back() == '"', in + " -> " + js);
  const std::string_view inner = std::string_view(js).substr(1, js.size() - 2);
  for (unsigned char c : inner) {
    CHECK(c >= 0x20 && c != 0x7F, in + " -> " + js);
    CHECK(std::string_view("\"'<>&`").find(static_cast<char>(c)) == std::string_view::npos, in + " -> " + js);
  }
  CHECK(inner.find("\xE2\x80\xA8") == std::string_view::npos, in + " -> " + js);
  CHECK(inner.find("\xE2\x80\xA9") == std::string_view::npos, in + " -> " + js);
  std::string back;
  CHECK(jsUnescape(inner, back), in + " -> " + js);
  CHECK(back == v, in + " -> " + js);

  const std::string css = tarn::filterCssValue(v);
  CHECK(css == v || css == tarn::kInertWord, in + " -> " + css);
  CHECK(css.empty() == v.empty(), in + " -> " + css);
  for (char c : css) {
    bool word = tarn::isAsciiAlnum(c) ||
                c == '-' || c == '#' || c == '%' || c == '.';
    CHECK(word, in + " -> " + css);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);
  const std::string in(v);
  checkHtml(v, in);
  checkUrl(v, in);
  checkScript(v, in);
  return 0;
}
