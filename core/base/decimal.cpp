/*
 * Checks decimal text against a syntax and converts whole numbers without overflow; parseDecimal()
 * leaves the form to isDecimal(), so after that check its text is not empty and its loop meets
 * only digits.
 */
#include "base/decimal.h"

#include "base/ascii.h"

namespace tarn {

bool isDecimal(std::string_view s, DecimalSyntax syntax) {
  if (syntax.maxLength != 0 && s.size() > syntax.maxLength) return false;
  if (!s.empty() && ((s.front() == '+' && syntax.plus) || (s.front() == '-' && syntax.minus))) s.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : s) {
    if (isAsciiDigit(c)) {
      digit = true;
    } else if (c == '.' && syntax.point && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Refuses "", "+" and ".", which pass the loop without a digit.
  return digit;
}

std::optional<int64_t> parseDecimal(std::string_view s, DecimalSyntax syntax) {
  syntax.point = false;
  if (!isDecimal(s, syntax)) return std::nullopt;
  const bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // Digits are added up unsigned, against the magnitude of the type's end on that side.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without overflowing: at v = 922337203685477580 a positive
    // number may still take a 7, but not an 8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(negative ? ~v + 1 : v);
}

}  // namespace tarn
