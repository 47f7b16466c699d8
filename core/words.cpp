/*
 * Leaves a search query and its text unchanged.
 */
#include "words.h"

namespace tarn {

void analyseWords(SearchQuery& sq) { (void)sq; }

// The copy may outlive the viewed buffer.
std::string checkformat(std::string_view query) { return std::string(query); }

}  // namespace tarn
