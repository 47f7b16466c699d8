// The small files browsers and crawlers ask a site for: the OpenSearch description,
// with which a browser adds Tarn as a search engine, and robots.txt. Both come from
// templates under coreassets/.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace tarn {

// "coreassets/opensearch.xml" with the address visitors reach Tarn at (`Base`):
// TARN_PUBLIC_URL when set, else "http://" and the request's Host (`Host`), as
// application/opensearchdescription+xml; without the setting, 400 when the Host header
// is no host name.
void opensearch(ResponseWriter& w, const Request& r);

// "coreassets/robots.txt" as text/plain.
void robots(ResponseWriter& w, const Request& r);

}  // namespace tarn
