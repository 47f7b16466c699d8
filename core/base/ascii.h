// ASCII character tests and case folding, the one home of these small helpers. They
// look at bytes only, so a UTF-8 lead or continuation byte is never a letter, digit or
// space. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarn {

[[nodiscard]] constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiAlpha(c); }
// The white space of HTML and HTTP: blank, tab, line feed, form feed, carriage return.
[[nodiscard]] constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
[[nodiscard]] constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case hexadecimal digit of v (0 to 15).
[[nodiscard]] constexpr char lowerHexDigit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

// Whether a and b are equal when ASCII letters are folded to lower case.
[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace tarn
