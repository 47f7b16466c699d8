// Decimal numbers as the settings, the page number and the statements read them: one
// scanner, with the sign, point and length each reader allows. Pure; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn {

// What may stand in a decimal text besides its digits.
struct DecimalSyntax {
  bool plus = false;     // one leading "+"
  bool minus = false;    // one leading "-"
  bool point = false;    // one "." anywhere among the digits ("0.5", ".5", "5.")
  size_t maxLength = 0;  // the longest text, sign and point included; 0: any length
};

// True when s is one or more digits with nothing else but what syntax allows.
[[nodiscard]] bool isDecimal(std::string_view s, DecimalSyntax syntax);

// The whole number s stands for when isDecimal(s, syntax) holds and it fits in a signed
// 64-bit integer; nothing otherwise. A point is never part of a whole number.
[[nodiscard]] std::optional<int64_t> parseDecimal(std::string_view s, DecimalSyntax syntax);

}  // namespace tarn
