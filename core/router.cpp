/*
 * Keeps routes in registration order and calls the handler of the longest pattern that matches the
 * request path.
 */
#include "router.h"

namespace tarn {

void Router::handle(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    bool subtree = !route.pattern.empty() && route.pattern.back() == '/';
    bool match = subtree ? r.path.starts_with(route.pattern) : r.path == route.pattern;
    // Of two equally long matches the first registered stays. "/json/x" matches "/" and "/json/",
    // and the latter wins with 6 bytes to 1.
    if (match && (!best || route.pattern.size() > best->pattern.size())) best = &route;
  }
  if (best) best->handler(w, r);
}

std::string cleanPath(std::string_view path) { return std::string(path); }
std::string redirectLocation(std::string_view cleanPath, std::string_view) { return std::string(cleanPath); }

}  // namespace tarn
