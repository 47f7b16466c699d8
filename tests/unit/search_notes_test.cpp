/*
 * Pins the sentence that names a query's active filters and the note for a bang word that is not
 * known. The first test runs each query through readDirectives and checks what filterLine and
 * hasPreferenceFilter make of the result; the second hands the raw query to unknownShortcut.
 */
#include "pages/search_notes.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(FilterLine, NamesEveryFilterInTheOrderOfTheConditions) {
  // The sentence lists address, time, work-safe and plain HTTP in that order, with "and" before
  // the last.
  struct Case {
    const char* q;
    bool worksafe, filterHTTPS;
    const char* line;
    // True for the work-safe and plain HTTP filters, even when "-https" in the query sets the
    // latter; address and time filters do not count.
    bool preferences;
  } cases[] = {
      {"cats", false, false, "", false},
      {"cats", true, false, "Showing only pages marked work-safe.", true},
      {"cats", false, true, "Showing only pages reachable over plain HTTP.", true},
      {"cats -https", false, false, "Showing only pages reachable over plain HTTP.", true},
      {"cats !tw", false, false, "Showing only pages indexed in the last week.", false},
      {"cats &TY", false, false, "Showing only pages indexed in the last year.", false},
      {"cats !zz", false, false, "", false},
      {"cats site:o'neil.org", false, false, "Showing only pages whose address contains “o'neil.org”.", false},
      {"site:a.org cats !td -https", true, false,
       "Showing only pages whose address contains “a.org”, indexed in the last day, marked work-safe and "
       "reachable over plain HTTP.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    bool filterHTTPS = c.filterHTTPS;
    const SearchQuery sq = readDirectives(c.q, c.worksafe, filterHTTPS);
    EXPECT_EQ(filterLine(sq), c.line);
    EXPECT_EQ(hasPreferenceFilter(sq), c.preferences);
  }
}

TEST(UnknownShortcut, OnlyAnUnknownBangWord) {
  struct Case {
    // Empty when there is nothing to report.
    const char* q;
    const char* note;
  } cases[] = {
      {"!ddg cats", "!ddg"},
      {"cats !DDG", "!ddg"},  // lower-cased, as the bang is read
      {"!ddg", "!ddg"},
      {"cats !g", ""},        // a known bang redirects
      {"!gm old harbour", ""},
      {"cats !td", ""},       // a time option
      {"cats !TW", ""},
      {"cats &zz", ""},       // no "!"
      {"cats", ""},
      {"a !b c", ""},         // neither the first nor the last word
      {"cats !", ""},
      {"it's !ddg", "!ddg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(unknownShortcut(c.q), c.note);
  }
}

}  // namespace
}  // namespace tarn
