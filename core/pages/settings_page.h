// The settings page: shows the two preferences and stores them in the cookie, with a
// confirmation step before work-safe filtering goes off.
#pragma once

#include <optional>
#include <string>

#include "base/percent.h"
#include "http/request.h"
#include "http/response.h"

namespace tarn {

// The fields of a POSTed form: url-encoded body fields first, then the URL's query
// string. Only the first value of each of the four fields the page reads is stored.
// A malformed percent escape or a ";" separator makes it unreadable: nullopt with error
// set. So does a body past the server's form limit or more than kMaxFormFields pairs,
// with tooLarge set as well.
inline constexpr size_t kMaxFormFields = 1024;
using FormFields = UrlEncodedFields;
[[nodiscard]] std::optional<FormFields> readForm(const Request& r, std::string& error, bool& tooLarge);

void settings(ResponseWriter& w, const Request& r);

}  // namespace tarn
