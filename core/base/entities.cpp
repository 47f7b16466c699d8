#include "base/entities.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/ascii.h"
#include "base/text.h"

namespace tarn {
namespace {

struct NamedReference {
  std::string_view name;   // without the leading "&"; ends in ";" unless it is a legacy name
  std::string_view value;  // UTF-8 replacement text
};

#include "entities_table.inc"

static_assert(std::ranges::is_sorted(kNamedReferences, {}, &NamedReference::name),
              "the name table must be sorted for the binary search");

constexpr char32_t kReplacement = 0xFFFD;
constexpr uint32_t kBeyondUnicode = 0x110000;

// Numeric references to the C1 controls mean what Windows-1252 puts there; 0 marks the
// five positions it leaves undefined, which keep their own code point.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

const NamedReference* findName(std::string_view name) {
  const auto* it = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
  if (it == std::end(kNamedReferences) || it->name != name) return nullptr;
  return it;
}

char32_t numericValue(uint32_t n) {
  if (n == 0 || n >= kBeyondUnicode || (n >= 0xD800 && n <= 0xDFFF)) return kReplacement;
  if (n >= 0x80 && n <= 0x9F && kWindows1252[n - 0x80] != 0) return kWindows1252[n - 0x80];
  return n;
}

// s[at] is "&" and s[at + 1] is "#". Appends the decoded reference and returns the bytes
// it spans, or returns 0 when no digit follows (then it is plain text).
size_t decodeNumeric(std::string_view s, size_t at, std::string& out) {
  size_t i = at + 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const uint32_t base = hex ? 16 : 10;
  const size_t firstDigit = i;
  uint32_t n = 0;
  for (int d; i < s.size() && (d = hex ? hexDigitValue(s[i]) : (isAsciiDigit(s[i]) ? s[i] - '0' : -1)) >= 0; ++i) {
    // Saturate: any number past the last code point decodes the same way.
    n = std::min<uint32_t>(n * base + static_cast<uint32_t>(d), kBeyondUnicode);
  }
  if (i == firstDigit) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  appendUtf8(out, numericValue(n));
  return i - at;
}

// s[at] is "&". Appends the replacement of the longest name that follows and returns the
// bytes it spans, or returns 0 when no name of the table follows.
size_t decodeNamed(std::string_view s, size_t at, std::string& out) {
  const std::string_view rest = s.substr(at + 1);
  size_t run = 0;
  while (run < rest.size() && run <= kLongestReferenceName && isAsciiAlnum(rest[run])) ++run;
  // A name that ends in ";" is always longer than any name inside the same letters.
  if (run < rest.size() && rest[run] == ';' && run + 1 <= kLongestReferenceName) {
    if (const NamedReference* ref = findName(rest.substr(0, run + 1))) {
      out.append(ref->value);
      return run + 2;
    }
  }
  for (size_t k = std::min(run, kLongestReferenceName); k > 0; --k) {
    if (const NamedReference* ref = findName(rest.substr(0, k))) {
      out.append(ref->value);
      return k + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decodeCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t amp; (amp = s.find('&', at)) != std::string_view::npos;) {
    out.append(s.substr(at, amp - at));
    size_t used = 0;
    if (amp + 1 < s.size()) {
      if (s[amp + 1] == '#')
        used = decodeNumeric(s, amp, out);
      else if (isAsciiAlnum(s[amp + 1]))
        used = decodeNamed(s, amp, out);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    at = amp + used;
  }
  out.append(s.substr(at));
  return out;
}

}  // namespace tarn
