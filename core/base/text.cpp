/*
 * Decodes, encodes and searches UTF-8 text. decodeAt is the base: the other walkers advance by the
 * length it returns, which is at least 1, so they end on any input. They tell an invalid byte from
 * a genuine U+FFFD by length, since the genuine one takes three bytes and the invalid one reports
 * 1.
 */
#include "base/text.h"

#include <utf8proc.h>

#include "base/ascii.h"

namespace tarn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

CodePoint decodeAt(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  size_t avail = s.size() - at;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, at, 1};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte (RFC 3629 table)
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3; cp = b0 & 0x0F;
    // After E0 a smaller second byte would be an overlong form of a value below U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    // After ED a larger second byte would give a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4; cp = b0 & 0x07;
    // The same for four bytes: F0 must not encode below U+10000, nor F4 above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, at, 1};
  }
  // A sequence cut off or broken gives up its first byte only, and decoding resumes at the next
  // one: a final E2 82 yields two invalid bytes.
  if (avail < need) return {kReplacement, at, 1};
  if (p[1] < lo || p[1] > hi) return {kReplacement, at, 1};
  // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The range check above has
  // already proved p[1] a continuation byte.
  cp = (cp << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!isContinuation(p[i])) return {kReplacement, at, 1};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, at, need};
}

std::vector<CodePoint> codePoints(std::string_view s) {
  std::vector<CodePoint> out;
  // There is at most one code point per byte, so this never grows.
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    CodePoint c = decodeAt(s, at);
    out.push_back(c);
    at += c.length;
  }
  return out;
}

size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); ++n) at += decodeAt(s, at).length;
  return n;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    CodePoint c = decodeAt(s, at);
    at += c.length;
    if (c.value < 0x80) {
      out.push_back(asciiLower(static_cast<char>(c.value)));
    } else {
      // An invalid byte arrives here as U+FFFD and goes out as three bytes, so the result can be
      // longer than s.
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.value))));
    }
  }
  return out;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    CodePoint c = decodeAt(s, at);
    // Both tests are needed: the value alone would also match a U+FFFD that is properly encoded in
    // s.
    if (c.value == kReplacement && c.length == 1)
      appendUtf8(out, kReplacement);
    else
      out.append(s.substr(at, c.length));
    at += c.length;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    CodePoint c = decodeAt(s, at);
    if (c.value == kReplacement && c.length == 1) return false;
    at += c.length;
  }
  return true;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty match would never move the search position forward, and the loop below would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  // The search goes on behind the match and does not look at text already replaced: three
  // apostrophes collapse to two, four also to two.
  for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

std::string collapseApostrophes(std::string_view s) { return replaceAll(s, "''", "'"); }

// Returns a byte offset, not a code-point index; an empty needle is found at 0, even in an empty
// s.
size_t findIgnoringAsciiCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && asciiLower(s[i + j]) == asciiLower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace tarn
