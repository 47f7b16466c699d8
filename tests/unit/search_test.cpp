/*
 * Checks how a raw query string becomes decoded keys and values, how many pairs are kept, and how
 * the page parameter becomes an offset and a next page number. Values are compared as whole lists
 * per key, so repeats and their order count. Malformed pairs are expected to be skipped, and an
 * unreadable page number to read as 0.
 */
#include "pages/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarn {
namespace {

TEST(QueryParams, PairsSkippedWhenTheyHoldSemicolonsOrFailToDecode) {
  QueryParams m = parseQueryParams("q=a+b%21&p=2&&x;y=1&bad=%zz&bad=ok&q=second&flag&=empty&%41=%42&tail=%4");
  EXPECT_EQ(m["q"], (std::vector<std::string>{"a b!", "second"}));
  EXPECT_EQ(m["p"], std::vector<std::string>{"2"});
  // Absence is checked with count, because operator[] would insert the key.
  EXPECT_EQ(m.count("x;y"), 0u);
  EXPECT_EQ(m.count("x"), 0u);
  EXPECT_EQ(m["bad"], std::vector<std::string>{"ok"});  // the malformed pair goes, the next stays
  EXPECT_EQ(m["flag"], std::vector<std::string>{""});
  EXPECT_EQ(m[""], std::vector<std::string>{"empty"});
  EXPECT_EQ(m["A"], std::vector<std::string>{"B"});
  EXPECT_EQ(m.count("tail"), 0u);
  EXPECT_TRUE(parseQueryParams("").empty());
  EXPECT_EQ(parseQueryParams("q=%00")["q"], std::vector<std::string>{std::string(1, '\0')});
}

TEST(Paging, OffsetAndNextPageFromP) {
  struct Case {
    // The offset grows by 12 a page: p=5 gives (5 - 1) * 12 = 48. Zero and unreadable text act as
    // page 1, while a negative p is multiplied as it stands, so -1 gives -12.
    const char* p;
    int64_t offsetInt;
    const char* offset;
    const char* nextPage;
  } cases[] = {
      {"", 0, "0", "2"},        {"x", 0, "0", "2"},       {"0", 0, "0", "2"},
      {"1", 0, "0", "2"},       {"2", 12, "12", "3"},     {"5", 48, "48", "6"},
      {"+3", 24, "24", "4"},    {"-1", -12, "-12", "0"},  {"-0", 0, "0", "2"},
      {"1.5", 0, "0", "2"},     {" 2", 0, "0", "2"},      {"2 ", 0, "0", "2"},
      {"+", 0, "0", "2"},       {"--1", 0, "0", "2"},     {"0x10", 0, "0", "2"},
      {"9223372036854775808", 0, "0", "2"},  // out of range reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("p=") + c.p);
    Paging g = pagingFor(c.p);
    EXPECT_EQ(g.offsetInt, c.offsetInt);
    EXPECT_EQ(g.offset, c.offset);
    EXPECT_EQ(g.nextPage, c.nextPage);
  }
}

TEST(Paging, ExtremesWrapAsTwosComplement) {
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  Paging top = pagingFor("9223372036854775807");
  EXPECT_EQ(top.pageInt, max);
  // Computed unsigned, because signed overflow is undefined: (2^63 - 2) * 12 modulo 2^64 reads
  // back as -24.
  EXPECT_EQ(top.offsetInt, static_cast<int64_t>(static_cast<uint64_t>(max - 1) * 12u));
  EXPECT_EQ(top.nextPage, std::to_string(min));
  Paging bottom = pagingFor("-9223372036854775808");
  EXPECT_EQ(bottom.pageInt, min);
  EXPECT_EQ(bottom.offsetInt, 0);  // min * 12 wraps to 0
  EXPECT_EQ(bottom.nextPage, std::to_string(min + 1));
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

TEST(QueryParams, OnlyTheFirstPairsAreStored) {
  std::string raw;
  // The keys are distinct, so the size of the map equals the number of stored pairs. The bound
  // must stay below 10001, or the late "q" would be stored too.
  for (size_t i = 0; i < 10000; ++i) raw.append("k").append(std::to_string(i)).append("=v&");
  raw += "q=late";
  QueryParams m = parseQueryParams(raw);
  EXPECT_EQ(m.size(), kMaxQueryPairs);
  EXPECT_EQ(m.count("k0"), 1u);
  EXPECT_EQ(m.count(std::string("k").append(std::to_string(kMaxQueryPairs - 1))), 1u);
  EXPECT_EQ(m.count("q"), 0u);
  // Skipped pairs do not count against the bound.
  std::string skipped;
  // Each round adds two skipped pieces, "bad=%zz" and ";", which makes 200 before "q".
  for (size_t i = 0; i < 100; ++i) skipped += "bad=%zz&;&";
  EXPECT_EQ(parseQueryParams(skipped + "q=a")["q"], std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tarn
