/*
 * Checks how decimal numbers in text are accepted and read, first by form and then by value. The
 * constants each allow their own mix of sign, point and length. The first table puts each text to
 * isDecimal under the five of them, and only the shape counts there, so a number far too large for
 * 64 bits can still pass. The second table gives parseDecimal one syntax per row, and there the
 * number must fit an int64_t as well.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarn {
namespace {

// The readers of decimal texts: a setting in seconds, a count setting, the page number,
// a statement's limit or offset, and a limit or offset that a tiered statement adds up.
constexpr DecimalSyntax kSeconds{.point = true, .maxLength = 20};
// Nine digits end at 999999999, so an accepted count also fits a signed 32-bit integer.
constexpr DecimalSyntax kSettingCount{.maxLength = 9};
// No maxLength is set, so even the 21-digit text below has a valid form; the range is left to
// parseDecimal.
constexpr DecimalSyntax kPage{.plus = true, .minus = true};
constexpr DecimalSyntax kStatementNumber{.minus = true};
// Fifteen digits stay below 10^15, so thousands of such counts can be added without leaving the
// signed 64-bit range.
constexpr DecimalSyntax kTieredCount{.maxLength = 15};

TEST(Decimal, EachReaderTakesOnlyItsOwnForm) {
  struct Case {
    std::string_view text;
    // The expected answers stand in the order of the constants above; a new constant needs a
    // column here and a check in the loop.
    bool seconds, settingCount, page, statementNumber, tieredCount;
  } cases[] = {
      {"0", true, true, true, true, true},
      {"10", true, true, true, true, true},
      {"007", true, true, true, true, true},
      {"", false, false, false, false, false},
      {"0.5", true, false, false, false, false},
      {".5", true, false, false, false, false},
      {"5.", true, false, false, false, false},
      {".", false, false, false, false, false},
      {"1.2.3", false, false, false, false, false},
      {"-1", false, false, true, true, false},
      {"+3", false, false, true, false, false},
      {"-", false, false, false, false, false},
      {"+", false, false, false, false, false},
      {"+-1", false, false, false, false, false},
      {"--1", false, false, false, false, false},
      {"-0.5", false, false, false, false, false},
      {" 1", false, false, false, false, false},
      {"1 ", false, false, false, false, false},
      {"1e3", false, false, false, false, false},
      {"0x1", false, false, false, false, false},
      {"١", false, false, false, false, false},  // an Arabic-Indic digit is no ASCII digit
      {std::string_view("1\0", 2), false, false, false, false, false},
      {"123456789", true, true, true, true, true},
      {"1234567890", true, false, true, true, true},
      {"123456789012345", true, false, true, true, true},
      {"1234567890123456", true, false, true, true, false},
      {"12345678901234567890", true, false, true, true, false},
      {"123456789012345678901", false, false, true, true, false},
  };
  for (const auto& c : cases) {
    // The copy takes the view's length, so the row with a NUL byte is printed whole.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isDecimal(c.text, kSeconds), c.seconds);
    EXPECT_EQ(isDecimal(c.text, kSettingCount), c.settingCount);
    EXPECT_EQ(isDecimal(c.text, kPage), c.page);
    EXPECT_EQ(isDecimal(c.text, kStatementNumber), c.statementNumber);
    EXPECT_EQ(isDecimal(c.text, kTieredCount), c.tieredCount);
  }
}

// The negative side reaches one further: -9223372036854775808 is read while 9223372036854775808 is
// refused. A reader that stored the positive number in an int64_t before negating it would lose
// INT64_MIN.
TEST(Decimal, WholeNumbersWithinTheSigned64BitRange) {
  struct Case {
    std::string_view text;
    DecimalSyntax syntax;
    // An empty optional means refused, which keeps a refusal apart from a text that reads as 0.
    std::optional<int64_t> value;
  } cases[] = {
      {"0", kPage, 0},
      {"-0", kPage, 0},
      {"+3", kPage, 3},
      {"-12", kPage, -12},
      {"0000000000000000000000012", kPage, 12},  // leading zeros do not count against the range
      {"9223372036854775807", kPage, INT64_MAX},
      {"+9223372036854775807", kPage, INT64_MAX},
      {"9223372036854775808", kPage, std::nullopt},
      {"-9223372036854775808", kPage, INT64_MIN},
      {"-9223372036854775809", kPage, std::nullopt},
      {"99999999999999999999", kPage, std::nullopt},
      {"123456789", kSettingCount, 123456789},
      {"1234567890", kSettingCount, std::nullopt},
      {"999999999999999", kTieredCount, 999999999999999},
      {"-1", kTieredCount, std::nullopt},
      {"0.5", kSeconds, std::nullopt},  // a point is never part of a whole number
      {"5", kSeconds, 5},
      {"x", kPage, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parseDecimal(c.text, c.syntax), c.value);
  }
}

}  // namespace
}  // namespace tarn
