// JSONRealEscapeString over any bytes. The double quote is not escaped, so the checks
// are what does hold: valid UTF-8 out, no raw control byte, every backslash one of the
// six escapes, the escapes undo to the input, and a quote-free input gives a valid
// JSON string once put in quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "search/results.h"

namespace {

// The input as the escaping should render it before escaping: invalid bytes as U+FFFD,
// control characters outside the six escapes and DEL as blanks.
std::string expectedText(std::string_view in) {
  std::string out;
  for (const tarn::CodePoint& c : tarn::codePoints(in)) {
    const char32_t v = c.value;
    const bool escaped = v == '\t' || v == '\b' || v == '\n' || v == '\r' || v == '\f';
    if ((v < 32 && !escaped) || v == 127) out.push_back(' ');
    else tarn::appendUtf8(out, v);
  }
  return out;
}

// Undoes the six escapes; false on a backslash that starts none of them.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string input(in);
  const std::string out = tarn::JSONRealEscapeString(in);

  CHECK(tarn::isValidUtf8(out), input + " -> " + out);
  for (unsigned char c : out) CHECK(c >= 0x20 && c != 0x7F, input + " -> " + out);
  std::string back;
  CHECK(unescape(out, back), input + " -> " + out);
  CHECK(back == expectedText(in), input + " -> " + out);
  if (in.find('"') == std::string_view::npos) CHECK(tarn::fuzz::isJsonStringBody(out), input + " -> " + out);
  return 0;
}
