// The bang finder, the redirect target and both percent-encoders over any query text.
// A redirect goes to one of the configured services only, with the query carried as
// one encoded value that decodes back to the text searched for.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/config.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "pages/bangs.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoders write upper-case hex only
}

// Decodes an encoder's output; false when it holds a byte the encoder never writes.
bool decodeEncoded(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool unreserved = tarn::isAsciiAlnum(c) ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

void checkEncoders(std::string_view s) {
  const std::string in(s);
  std::string back;
  const std::string value = tarn::encodeQueryValue(s);
  CHECK(decodeEncoded(value, true, back), in + " -> " + value);
  CHECK(back == s, in + " -> " + value);
  const std::string segment = tarn::encodePathSegment(s);
  CHECK(decodeEncoded(segment, false, back), in + " -> " + segment);
  CHECK(back == s, in + " -> " + segment);
}

void checkBang(std::string_view query) {
  const std::string in(query);
  const tarn::BangFound bang = tarn::findBang(query);
  if (query.find(' ') == std::string_view::npos) {
    CHECK(bang.actualquery.empty(), in);
    if (query.size() > 1 && (query[0] == '!' || query[0] == '&')) CHECK(bang.redirect == query.substr(1), in);
    else CHECK(bang.redirect.empty(), in);
  } else {
    CHECK(bang.redirect == tarn::lowerSimple(bang.redirect), in);
    CHECK(bang.redirect.find(' ') == std::string::npos, in);
  }
  if (!bang.redirect.empty() || !bang.actualquery.empty()) {
    // The searched text is the query minus the bang word and its separating blank.
    CHECK(bang.actualquery.size() < query.size(), in);
    CHECK(query.find(bang.actualquery) != std::string_view::npos, in);
  }

  const std::string target = tarn::bangTarget(bang);
  if (target.empty()) return;
  const tarn::Config& c = tarn::config();
  struct Known {
    std::string_view code;
    const std::string& base;
    std::string_view path;
  } known[] = {
      {"g", c.bangG, "/search?q="},         {"b", c.bangB, "/search?q="},
      {"gi", c.bangGI, "/search?tbm=isch&q="}, {"bi", c.bangBI, "/images/search?q="},
      {"gv", c.bangGV, "/search?tbm=vid&q="},  {"bv", c.bangBV, "/videos/search?q="},
      {"gm", c.bangGM, "/maps/search/"},     {"bm", c.bangBM, "/maps?q="},
  };
  bool matched = false;
  for (const Known& k : known) {
    if (bang.redirect != k.code) continue;
    matched = true;
    const std::string prefix = k.base + std::string(k.path);
    CHECK(target.starts_with(prefix), in + " -> " + target);
    std::string back;
    CHECK(decodeEncoded(std::string_view(target).substr(prefix.size()), k.code != "gm", back), in + " -> " + target);
    CHECK(back == bang.actualquery, in + " -> " + target);
  }
  CHECK(matched, in + " -> " + target);
  CHECK(target.find_first_of(" \r\n\t") == std::string::npos, in + " -> " + target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkEncoders(s);
  checkBang(s);
  return 0;
}
