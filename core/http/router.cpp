#include "http/router.h"

#include <utility>

#include "base/ascii.h"
#include "base/percent.h"

namespace tarn {
namespace {

// Bytes besides the unreserved ones that a path may carry as they are; every other byte
// is percent-encoded. The backslash is not among them: some clients read "/\host" as
// "//host".
constexpr std::string_view kPathKeeps = "!$&'()*+,;=:@/";

// Bytes of an already encoded query that may go into a header as they are; "%" stays,
// since the query keeps its own escapes.
bool isQueryByte(char c) {
  return isAsciiAlnum(c) || c == '%' || c == '?' || std::string_view("-._~").find(c) != std::string_view::npos ||
         kPathKeeps.find(c) != std::string_view::npos;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler, bool readsBody) {
  routes_.push_back({std::move(pattern), std::move(handler), readsBody});
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    bool subtree = !route.pattern.empty() && route.pattern.back() == '/';
    bool hit = subtree ? path.starts_with(route.pattern) : path == route.pattern;
    if (hit && (!best || route.pattern.size() > best->pattern.size())) best = &route;
  }
  return best;
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  std::string canonical = cleanPath(r.path);
  if (canonical != r.path) {
    w.setHeader("Location", redirectLocation(canonical, r.rawQuery));
    w.writeHeader(301);
    return;
  }
  if (const Route* route = match(r.path)) {
    route->handler(w, r);
    return;
  }
  w.writeHeader(404);
}

bool Router::readsBody(std::string_view path) const {
  if (cleanPath(path) != path) return false;
  const Route* route = match(path);
  return route && route->readsBody;
}

std::string Router::routeName(std::string_view path) const {
  if (cleanPath(path) != path) return "redirect";
  const Route* route = match(path);
  return route ? route->pattern : "none";
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(at, slash - at);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    at = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || path.ends_with('/')) out.push_back('/');
  return out;
}

std::string redirectLocation(std::string_view cleanPath, std::string_view rawQuery) {
  // A Location beginning with two slashes would name another host: one leading slash only.
  while (!cleanPath.empty() && cleanPath.front() == '/') cleanPath.remove_prefix(1);
  std::string out(1, '/');
  out += percentEncode(cleanPath, kPathKeeps);
  if (!rawQuery.empty()) {
    out.push_back('?');
    for (char ch : rawQuery) {
      if (isQueryByte(ch)) out.push_back(ch);
      else appendPercentEncoded(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

}  // namespace tarn
