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
  std::string query;                            // the working query: `q` with the directives cut out
  std::string queryTyped;                       // query as the directives left it, before the word analysis
  std::string queryNoQuotes;                    // as query, but keeps " -https" and loses its quotes (or "*")
  std::vector<Addition> additions;              // the row filter conditions every statement adds
  std::string siteURL;                          // the `site:` text; empty without a site condition
  std::string option;                           // the option after "!" or "&", lower-cased
  bool exactMatch = false;                      // the query holds a double quote (or is a "c++" query)
  std::string queryNoQuotesOrFlags;             // queryNoQuotes without its operator words
  std::string flags;                            // the "+"/"-" operator words, each after one blank
  int64_t flagssetbyuser = 0;                   // how many operator words
  int64_t numRequiredWords = 0;                 // how many operator words begin with "+"
  std::string requiredword;                     // the first "+" word without its "+"
  std::vector<std::string> words;               // queryNoQuotesOrFlags split at every blank
  std::string longestWord;                      // the first of the longest words
  int64_t longestWordLength = 0;                // its length in bytes
  int64_t longestwordelementnum = 0;            // non-empty words before it
  int64_t wordcount = 0;                        // non-empty words
  std::vector<std::string> partialLocate;       // up to five words ranked by a title match
  bool locateWords = false;                     // partialLocate is not empty
  std::string reqwordQuery;                     // boolean text requiring every word of 3+ bytes, then flags
  std::string queryOriginal;                    // query before the address and short-query steps
  bool urlDetected = false;                     // the query looks like an address
  std::string isURL;                            // the address as a quoted phrase for the url index
  std::string isURLlocate;                      // the address text searched for inside url
  std::string querywithrequiredword;            // query plus its longest word as required
  bool oneword = false;                         // the query holds no blank
  std::string queryWithQuotesAndFlags;          // queryNoQuotesOrFlags quoted, then flags
  std::string queryWithQuotes;                  // queryNoQuotesOrFlags quoted
  std::string querytouse;                       // the boolean text of the main full-text condition
  std::string reqwordQuery_filtered;            // reqwordQuery without apostrophes
  std::string querytouse_filtered;              // querytouse without apostrophes
  std::string queryWithQuotesAndFlags_filtered; // queryWithQuotesAndFlags without apostrophes
  std::string queryWithQuotes_filtered;         // queryWithQuotes without apostrophes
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
