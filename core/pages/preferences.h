// The preference cookie "ws": one digit, worksafe + 2 x filterHTTPS. The one decoder
// every handler uses, and the writer of the settings page.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace tarn {

struct Preferences {
  bool worksafe = true;
  bool filterHTTPS = false;
};

// Decodes the first cookie "ws"; anything but "0".."3" reads as no cookie (work-safe on).
[[nodiscard]] Preferences readPreferences(const Request& r);

// Adds the header "Set-Cookie: ws=V; Path=/" with V = worksafe + 2 x filterHTTPS.
void writePreferences(ResponseWriter& w, bool worksafe, bool filterHTTPS);

}  // namespace tarn
