// The small files browsers and crawlers ask a site for: the OpenSearch description,
// with which a browser adds Tarn as a search engine, robots.txt (both from templates
// under coreassets/) and the pages' stylesheet.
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

// "coreassets/style.css", the stylesheet of every page, as text/css with an ETag of the
// file's version and a short Cache-Control; 304 without a body when the request's
// If-None-Match names that ETag. A missing or unreadable file logs one dated line and
// ends the request without a page.
void stylesheet(ResponseWriter& w, const Request& r);

}  // namespace tarn
