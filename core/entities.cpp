/*
 * Hands the input back byte for byte as a string of its own.
 */
#include "entities.h"

namespace tarn {

std::string decodeCharacterReferences(std::string_view s) { return std::string(s); }

}  // namespace tarn
