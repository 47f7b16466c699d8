#include "pages/preferences.h"

namespace tarn {

Preferences readPreferences(const Request& r) {
  for (const auto& [name, value] : requestCookies(r)) {
    if (name != "ws") continue;
    // Only the first cookie "ws" counts, and only a single digit 0..3.
    if (value.size() != 1 || value[0] < '0' || value[0] > '3') return {};
    int bits = value[0] - '0';
    return {(bits & 1) != 0, (bits & 2) != 0};
  }
  return {};
}

void writePreferences(ResponseWriter& w, bool worksafe, bool filterHTTPS) {
  char digit = static_cast<char>('0' + (worksafe ? 1 : 0) + (filterHTTPS ? 2 : 0));
  std::string cookie = "ws=";
  cookie.push_back(digit);
  cookie += "; Path=/";
  w.addHeader("Set-Cookie", cookie);
}

}  // namespace tarn
