#include "pages/site_files.h"

#include <string>

#include "base/ascii.h"
#include "base/config.h"
#include "pages/page_render.h"
#include "render/template_value.h"

namespace tarn {
namespace {

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port: the
// only text the description's search address may take from the request.
[[nodiscard]] bool isHostText(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!isAsciiAlnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

}  // namespace

void opensearch(ResponseWriter& w, const Request& r) {
  // Behind a proxy the request's Host (and its plain http) is not what visitors use;
  // forwarded headers are not trusted, the setting is.
  const std::string& publicUrl = config().publicUrl;
  const auto host = r.header("Host");
  std::string base = publicUrl;
  if (base.empty()) {
    if (!host || !isHostText(*host)) return renderError(w, "the request names no usable host", 400);
    base = "http://" + std::string(*host);
  }
  w.setHeader("Content-Type", "application/opensearchdescription+xml");
  renderTemplate(w, "coreassets/opensearch.xml",
                 {{{"Host", TemplateValue::of(host && isHostText(*host) ? std::string(*host) : std::string())},
                   {"Base", TemplateValue::of(std::move(base))}}});
}

void robots(ResponseWriter& w, const Request&) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  renderTemplate(w, "coreassets/robots.txt", {});
}

}  // namespace tarn
