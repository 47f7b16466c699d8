// The character-reference decoder, twice: over the raw bytes, and over a text built
// from plain pieces and references whose decoding is known, so the output is exact.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/entities.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace {

struct Named {
  std::string_view reference, value;
};
constexpr Named kNamed[] = {
    {"&amp;", "&"},       {"&lt;", "<"},           {"&gt;", ">"},
    {"&quot;", "\""},     {"&apos;", "'"},         {"&nbsp;", "\xC2\xA0"},
    {"&eacute;", "\xC3\xA9"}, {"&hellip;", "\xE2\x80\xA6"}, {"&amp", "&"},
};

// A code point that a numeric reference gives back as it is: a scalar value other
// than NUL and the C1 controls, which decode by Windows-1252.
char32_t plainCodePoint(FuzzedDataProvider& in) {
  char32_t v = in.ConsumeIntegralInRange<char32_t>(1, 0x10FFFF);
  if (v >= 0xD800 && v <= 0xDFFF) v -= 0x800;
  if (v >= 0x80 && v <= 0x9F) v += 0x20;
  return v;
}

void checkRaw(std::string_view s) {
  const std::string in(s);
  const std::string out = tarn::decodeCharacterReferences(s);
  if (s.find('&') == std::string_view::npos) CHECK(out == s, in + " -> " + out);
  if (tarn::isValidUtf8(s)) CHECK(tarn::isValidUtf8(out), in + " -> " + out);
}

void checkBuilt(FuzzedDataProvider& in) {
  std::string text, expected;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        // Plain text: anything but "&" stays as it is.
        std::string plain = in.ConsumeRandomLengthString(16);
        for (char& c : plain)
          if (c == '&') c = '+';
        text += plain;
        expected += plain;
        break;
      }
      case 1: {
        const Named& n = kNamed[in.ConsumeIntegralInRange<size_t>(0, std::size(kNamed) - 1)];
        // The legacy name without ";" only holds when no letter, digit or ";" follows.
        if (!n.reference.ends_with(';')) {
          text += n.reference;
          text += ' ';
          expected += n.value;
          expected += ' ';
        } else {
          text += n.reference;
          expected += n.value;
        }
        break;
      }
      default: {
        const char32_t v = plainCodePoint(in);
        char buf[32];
        const bool hex = in.ConsumeBool();
        std::snprintf(buf, sizeof buf, hex ? "&#x%X;" : "&#%u;", static_cast<unsigned>(v));
        text += buf;
        tarn::appendUtf8(expected, v);
        break;
      }
    }
  }
  const std::string out = tarn::decodeCharacterReferences(text);
  CHECK(out == expected, text + " -> " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkRaw(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  checkBuilt(in);
  return 0;
}
