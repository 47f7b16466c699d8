// The one place a page is rendered into the response: takes the template file's parsed
// form (parsed once, parsed again after the file changed), renders a view record and
// writes the text. Called by the handlers, on the request's thread.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"
#include "render/template_value.h"
#include "render/views.h"

namespace tarn {

// Largest template file read; a bigger one (or a device) counts as unreadable.
inline constexpr size_t kMaxTemplateBytes = 8u << 20;

// Renders the template file at path, as it is now, into w. A missing, irregular,
// oversized or unparsable file logs one dated line and ends the request through w.fail().
// A failure while rendering stops there and keeps what was written; it logs one dated
// line naming the template and the reason.
void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record);

template <class View>
void render(ResponseWriter& w, const std::string& path, const View& view) {
  renderTemplate(w, path, toRecord(view));
}

// Seconds a 503 answer asks the client to wait before it tries again.
inline constexpr std::string_view kRetryAfterSeconds = "30";

// The error page with the failure's text and status (500: the server failed; 503: the
// database cannot be reached or is busy, with Retry-After; 400: the request cannot be
// read), and the visitor's query in its search box. With json set, the JSON object
// {"error": text} as application/json instead.
void renderError(ResponseWriter& w, std::string error, int status = 500, bool json = false,
                 std::string_view query = {});

// The local database cannot be opened or does not answer: one dated line on standard
// error with the client's text, then the error page with status 503, which says so
// before the client's text.
void renderDatabaseUnavailable(ResponseWriter& w, std::string error, bool json = false,
                               std::string_view query = {});

}  // namespace tarn
