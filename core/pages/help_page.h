// The help page: how to write a query (operators, directives, time options, shortcuts)
// and what the preferences do. Called by the router on the request's thread.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace tarn {

// Renders "coreassets/help.html"; it needs no record and no database.
void help(ResponseWriter& w, const Request& r);

}  // namespace tarn
