// The word analysis that completes a SearchQuery after readDirectives, and
// `checkformat`, the normaliser of hyphenated and short required words in a
// boolean-mode text. Pure text work; lengths count bytes of the doubled-apostrophe form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"

namespace tarn {

// Sets every field of the word analysis and reshapes query, queryNoQuotes and exactMatch.
void analyseWords(SearchQuery& sq);

// The words a visitor would look for in a result: the plain words and the required
// words, cut into runs of letters, digits and apostrophes of two code points or more
// (so no operator or markup character is among them), apostrophes single, lower-cased,
// each once. Excluded ("-") words are not among them.
[[nodiscard]] std::vector<std::string> highlightWords(const SearchQuery& sq);

// Splits hyphenated words outside phrases and trims short "+" words.
[[nodiscard]] std::string checkformat(std::string_view query);

}  // namespace tarn
