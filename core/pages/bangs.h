// Bang redirects: a "!" or "&" code as the first or last word of a query sends the
// visitor on to an outside search service with a 303.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace tarn {

struct BangFound {
  std::string redirect;     // the bang, lower-cased when the query holds a space
  std::string actualquery;  // the text to search for outside
  char mark = 0;            // "!" or "&", the character before the bang; 0 when none
};

// Finds the bang of query (empty redirect when none).
[[nodiscard]] BangFound findBang(std::string_view query);

// The redirect target for a found bang, or empty when it is not one of the eight.
[[nodiscard]] std::string bangTarget(const BangFound& bang);

// Percent-encodes a query value: A-Z a-z 0-9 - . _ ~ kept, a blank as "+", else %XX.
[[nodiscard]] std::string encodeQueryValue(std::string_view s);
// Percent-encodes one path segment: as above but a blank as %20 (and "/" as %2F).
[[nodiscard]] std::string encodePathSegment(std::string_view s);

// The longest redirect address sent; a longer one is answered 414.
inline constexpr size_t kMaxLocationBytes = 16u << 10;

// Writes the 303 redirect (with its short note for a GET) when query holds a known bang,
// its text cut to TARN_MAX_QUERY_BYTES as a searched query is; status 414 instead when
// the address would still exceed kMaxLocationBytes. Writes nothing otherwise.
void searchredirect(ResponseWriter& w, const Request& r, std::string_view query);

}  // namespace tarn
