// UTF-8 helpers shared by the query, result and bang code. Every function is total:
// a byte that does not start a valid UTF-8 sequence counts as one code point and
// reads as U+FFFD. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One decoded code point: its value (U+FFFD for an invalid byte) and its bytes in the input.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};

// Decodes the code point at byte offset `at` (which must be < s.size()).
[[nodiscard]] CodePoint decodeAt(std::string_view s, size_t at);

// All code points of s, in order.
[[nodiscard]] std::vector<CodePoint> codePoints(std::string_view s);

// Number of code points of s.
[[nodiscard]] size_t countCodePoints(std::string_view s);

// Appends the UTF-8 form of c (U+FFFD when c is no scalar value).
void appendUtf8(std::string& out, char32_t c);

// s with every code point replaced by its Unicode simple lower-case mapping and every
// invalid byte by U+FFFD; the code-point count is unchanged.
[[nodiscard]] std::string lowerSimple(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
[[nodiscard]] std::string toValidUtf8(std::string_view s);

// True when s is well-formed UTF-8.
[[nodiscard]] bool isValidUtf8(std::string_view s);

// s with every non-overlapping occurrence of `from` replaced by `to`, left to right.
[[nodiscard]] std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A doubled-apostrophe text as the visitor typed it: every "''" collapsed to "'".
[[nodiscard]] std::string collapseApostrophes(std::string_view s);

// ASCII-only case-insensitive search; returns npos when absent.
[[nodiscard]] size_t findIgnoringAsciiCase(std::string_view s, std::string_view needle);

}  // namespace tarn
