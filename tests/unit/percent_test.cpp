/*
 * Checks percent-encoding in both directions and the reader of url-encoded fields built around the
 * same escapes. The encoder and decoder tests run tables of byte strings, including NUL and bytes
 * above 0x7F, which is why some literals carry the sv suffix: it keeps the length past a NUL. The
 * field reader is tested in its two modes, refusing a bad pair with an error or skipping it
 * silently.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarn {
namespace {

using namespace std::string_view_literals;

TEST(PercentEncode, UnreservedAndKeptBytesStayEverythingElseIsUpperHex) {
  struct Case {
    std::string_view in, keep;
    bool blankAsPlus;
    std::string_view want;
  } cases[] = {
      {"AZaz09-._~", "", false, "AZaz09-._~"},
      {"a b+c", "", false, "a%20b%2Bc"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"/x:y@z", "", false, "%2Fx%3Ay%40z"},
      {"/x:y@z\\", "/:@", false, "/x:y@z%5C"},
      {"\0\xff\x7f"sv, "", false, "%00%FF%7F"},
      {"%41", "", false, "%2541"},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // A percent sign is escaped even when it already starts an escape, so "%41" becomes "%2541".
    // With blankAsPlus a real plus becomes "%2B", which keeps it distinct from a blank.
    EXPECT_EQ(percentEncode(c.in, c.keep, c.blankAsPlus), c.want);
  }
  std::string out = "x";
  // This helper escapes whatever byte it gets, even the unreserved 'a', and appends to what the
  // string already holds.
  appendPercentEncoded(out, 0x00);
  appendPercentEncoded(out, 0xAB);
  appendPercentEncoded(out, 'a');
  EXPECT_EQ(out, "x%00%AB%61");
}

TEST(PercentDecode, TwoHexDigitsOfEitherCaseAfterEveryPercent) {
  struct Case {
    std::string_view in;
    bool plusAsBlank;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"a%20b", false, true, "a b"},      {"%4a%4A", false, true, "JJ"},
      {"a+b", false, true, "a+b"},        {"a+b", true, true, "a b"},
      {"%2B", true, true, "+"},           {"%00", false, true, "\0"sv},
      {"%", false, false, ""},            {"a%", false, false, ""},
      {"%4", false, false, ""},           {"ab%4", false, false, ""},
      {"%zz", false, false, ""},          {"%%41", false, false, ""},
      {"%4g", true, false, ""},           {"", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // The old content must go in either case: success replaces it and failure leaves the string
    // empty.
    std::string out = "stale";
    EXPECT_EQ(percentDecode(c.in, c.plusAsBlank, out), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReadUrlEncoded, RefusedTextNamesTheBadPair) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"a=1&b=%zz", "invalid URL escape in form field \"%zz\""},
      {"%4=1", "invalid URL escape in form field \"%4\""},
      {"a=1;b=2", "invalid semicolon separator in form"},
      {"a=1&&b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    UrlEncodedFields fields;
    std::string error;
    // An empty expected error stands for a text that is accepted.
    EXPECT_EQ(readUrlEncoded(c.text, BadPair::Refuse, fields, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
  // A long bad field is named by its first 64 bytes only.
  UrlEncodedFields fields;
  std::string error;
  // The bad escape is byte 101, so the shortened message does not show it.
  const std::string longField = std::string(100, 'x') + "%";
  EXPECT_FALSE(readUrlEncoded(longField, BadPair::Refuse, fields, error));
  EXPECT_EQ(error, "invalid URL escape in form field \"" + std::string(64, 'x') + "\"");
}

TEST(ReadUrlEncoded, AppendsInArrivalOrderAcrossTexts) {
  UrlEncodedFields fields;
  std::string error;
  ASSERT_TRUE(readUrlEncoded("k=1&k=2&solo", BadPair::Refuse, fields, error));
  // The semicolon spoils only its own pair: "k=3;x" is dropped without an error, and "k=a+b" still
  // adds "a b" behind the values of the first text.
  ASSERT_TRUE(readUrlEncoded("k=3;x&k=a+b", BadPair::Skip, fields, error));
  EXPECT_EQ(fields["k"], (std::vector<std::string>{"1", "2", "a b"}));
  EXPECT_EQ(fields["solo"], std::vector<std::string>{""});
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_TRUE(error.empty());
}

}  // namespace
}  // namespace tarn
