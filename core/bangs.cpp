/*
 * Gives every query an empty bang result and an empty target, returns text unencoded and leaves
 * the response untouched.
 */
#include "bangs.h"

namespace tarn {

BangFound findBang(std::string_view) { return {}; }
std::string bangTarget(const BangFound&) { return {}; }
std::string encodeQueryValue(std::string_view s) { return std::string(s); }
std::string encodePathSegment(std::string_view s) { return std::string(s); }
void searchredirect(ResponseWriter&, const Request&, std::string_view) {}

}  // namespace tarn
