// Content-type detection from the first bytes of a body, by the MIME Sniffing
// standard's rules for a resource without a declared type (the server uses it when a
// handler set no Content-Type). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The sniffed type of body, e.g. "text/html; charset=utf-8" for a page that begins with
// HTML markup, "text/plain; charset=utf-8" for other text, "application/octet-stream"
// for binary data.
[[nodiscard]] std::string sniffContentType(std::string_view body);

}  // namespace tarn
