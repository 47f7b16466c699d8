// Result rows and snippets: turns the rows of a search statement into MySQLResults
// entries with decoded titles, descriptions and a snippet around the first match.
// Positions count code points; an invalid byte counts as one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "render/views.h"
#include "search/query.h"

namespace tarn {

// The lower-cased texts looked for in every body, computed once per request.
struct TextsToFind {
  std::string stringtofind;
  std::string requiredwordtofind;
  std::string longestWordtofind;
};

[[nodiscard]] TextsToFind textsToFind(const SearchQuery& sq);

// Code-point position of the first match in the lower-cased body; 0 when none.
[[nodiscard]] int64_t locateMatch(std::string_view body, const SearchQuery& sq, const TextsToFind& find);

// The snippet of at most 180 code points around pos.
[[nodiscard]] std::string bodySnippet(std::string_view body, int64_t pos);

// Code points start .. end-1 of s, with the edge rules of the snippet window.
[[nodiscard]] std::string substr(std::string_view s, int64_t start, int64_t end);

// Escapes backslash, tab, backspace, line feed, carriage return and form feed; other
// control characters become blanks; invalid bytes become U+FFFD.
[[nodiscard]] std::string JSONRealEscapeString(std::string_view value);

// Byte ranges of the occurrences of the lower-cased words in text, matched case-insensitively
// and only where a word starts (after a blank, punctuation or the start of text); sorted.
[[nodiscard]] std::vector<MarkRange> markWords(std::string_view text, const std::vector<std::string>& words);

// One result entry from the five columns id, url, title, description, body. With json
// set, Title, Description, Body and also Url are escaped for a JSON string. Otherwise the
// fields of the page are filled too: Snippet, Body with each edge that cuts a word moved
// to a boundary of that word and "…" at an edge cut inside a sentence (empty when the
// description holds the whole of it), DescriptionRepeated, and
// the marks of the highlight words (highlightWords) in Title, Description and Snippet.
[[nodiscard]] MySQLResults makeResult(const std::vector<std::string>& columns, const SearchQuery& sq,
                                      const TextsToFind& find, bool json,
                                      const std::vector<std::string>& highlight = {});

// How reading the rows of a search ended.
enum class RowsRead {
  All,              // every row the statement gave
  RowFailed,        // a row could not be read (the caller renders the error page)
  StatementFailed,  // the statement failed while its rows streamed (its failure path)
};

// Appends one entry per row to res.DBResults and counts them in countResults; error is
// set unless every row was read. Closes rows on every way out.
[[nodiscard]] RowsRead readResults(Rows& rows, const SearchQuery& sq, bool json, PageData& res,
                                   int64_t& countResults, std::string& error);

}  // namespace tarn
