/*
 * Gives the same HTML content type for every input, empty included.
 */
#include "sniff.h"

namespace tarn {

std::string sniffContentType(std::string_view) { return "text/html; charset=utf-8"; }

}  // namespace tarn
