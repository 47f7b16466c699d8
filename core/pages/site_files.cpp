#include "pages/site_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/config.h"
#include "base/files.h"
#include "base/log.h"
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

// Seconds a browser may use the stylesheet before it asks again with its ETag.
constexpr std::string_view kStyleMaxAge = "public, max-age=300";

// The ETag of one version of a file: a new inode, size or modification time is a new tag.
[[nodiscard]] std::string entityTag(const FileVersion& v) {
  std::string tag = "\"";
  for (uint64_t n : {v.inode, static_cast<uint64_t>(v.size), static_cast<uint64_t>(v.modifiedNs)}) {
    if (tag.size() > 1) tag += '-';
    const size_t digits = tag.size();
    do {
      tag += lowerHexDigit(static_cast<unsigned>(n & 0xF));
      n >>= 4;
    } while (n != 0);
    std::reverse(tag.begin() + static_cast<std::ptrdiff_t>(digits), tag.end());
  }
  return tag + '"';
}

// Whether an If-None-Match value ("*", or tags separated by commas, weak or strong)
// names tag.
[[nodiscard]] bool namesTag(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    while (!one.empty() && isAsciiSpace(one.front())) one.remove_prefix(1);
    while (!one.empty() && isAsciiSpace(one.back())) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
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

void stylesheet(ResponseWriter& w, const Request& r) {
  const std::string path = "coreassets/style.css";
  std::string css, reason;
  FileVersion version;
  if (!readBoundedFile(path, kMaxTemplateBytes, css, reason, &version)) {
    logLine(path + ": " + reason);
    w.fail();
    return;
  }
  const std::string tag = entityTag(version);
  w.setHeader("ETag", tag);
  w.setHeader("Cache-Control", kStyleMaxAge);
  w.setHeader("Content-Type", "text/css; charset=utf-8");
  if (const auto match = r.header("If-None-Match"); match && namesTag(*match, tag)) {
    w.writeHeader(304);
    return;
  }
  w.write(css);
}

}  // namespace tarn
