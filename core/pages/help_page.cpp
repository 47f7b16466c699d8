/*
 * Serves a fixed help template, reading nothing from the request.
 */
#include "pages/help_page.h"

#include "pages/page_render.h"
#include "render/views.h"

namespace tarn {

void help(ResponseWriter& w, const Request&) { render(w, "coreassets/help.html", indexPage{}); }

}  // namespace tarn
