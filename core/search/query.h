// The search record `SearchQuery` and the directive reader that starts it. The reader
// cuts `site:`, " -https" and the option after "!" or "&" out of the query text and
// builds the filter conditions. Pure text work: no file, no database, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One filter condition of `additions`; the list holds at most one of each kind, in the
// order of this enumeration.
struct Addition {
  enum class Kind { Site, TimeWindow, Worksafe, HttpOnly };
  Kind kind;
  std::string site = {};  // Site: `siteURL`, apostrophes doubled
  int days = 0;      // TimeWindow: 1, 7, 30 or 365

  bool operator==(const Addition&) const = default;
};

// Everything derived from one request's `q`. Texts hold every apostrophe of the request
// doubled, except the `_filtered` texts, which hold none. Filled by readDirectives and
// analyseWords; read-only afterwards.
struct SearchQuery {
  std::string query;
  std::string queryNoQuotes;
  std::vector<Addition> additions;
  std::string siteURL;
  std::string option;
  bool exactMatch = false;
  std::string queryNoQuotesOrFlags;
  std::string flags;
  int64_t flagssetbyuser = 0;
  int64_t numRequiredWords = 0;
  std::string requiredword;
  std::vector<std::string> words;
  std::string longestWord;
  int64_t longestWordLength = 0;
  int64_t longestwordelementnum = 0;
  int64_t wordcount = 0;
  std::vector<std::string> partialLocate;
  bool locateWords = false;
  std::string reqwordQuery;
  std::string queryOriginal;
  bool urlDetected = false;
  std::string isURL;
  std::string isURLlocate;
  std::string querywithrequiredword;
  bool oneword = false;
  std::string queryWithQuotesAndFlags;
  std::string queryWithQuotes;
  std::string querytouse;
  std::string reqwordQuery_filtered;
  std::string querytouse_filtered;
  std::string queryWithQuotesAndFlags_filtered;
  std::string queryWithQuotes_filtered;
};

// How much of a visitor's query is searched: its bytes, its blank-separated words and
// its "*" prefixes, each of which costs the database a scan of its own.
struct QueryBounds {
  size_t bytes = 1024;
  size_t words = 32;
  size_t prefixes = 8;
};

// The leading part of q within the bounds: cut at the byte bound (never inside a
// UTF-8 sequence), before the first word past the word bound, or at the first "*" past
// the prefix bound, whichever comes first, with trailing blanks dropped. `cut` says
// whether anything was dropped.
struct CutQuery {
  std::string_view text;
  bool cut = false;
};
[[nodiscard]] CutQuery cutQuery(std::string_view q, const QueryBounds& bounds);

// Reads the directives of q (the first value of `q` as received) into a new SearchQuery
// with the preference conditions; a " -https" suffix switches filterHTTPS on.
[[nodiscard]] SearchQuery readDirectives(std::string_view q, bool worksafe, bool& filterHTTPS);

}  // namespace tarn
