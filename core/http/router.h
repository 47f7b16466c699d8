// The router: exact and subtree path patterns, longest match first, and the permanent
// redirect of non-canonical paths. Knows the handlers' signature only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace tarn {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

class Router {
 public:
  // A pattern ending in "/" matches its whole subtree; any other only that exact path.
  // readsBody false: the handler never looks at the request body, so the server
  // discards it instead of keeping it in Request::body.
  void handle(std::string pattern, Handler handler, bool readsBody = true);

  // Serves r into w: a 301 to the canonical path (query kept) when r.path is not
  // canonical, else the handler of the longest matching pattern.
  void serve(ResponseWriter& w, const Request& r) const;

  // Whether the handler that serve() would run for this decoded path reads the body;
  // false when no handler would run (a redirect or no match).
  [[nodiscard]] bool readsBody(std::string_view path) const;
  // The pattern that serve() would use for this decoded path, "redirect" for a
  // non-canonical one and "none" when no pattern matches: the route of the metrics.
  [[nodiscard]] std::string routeName(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    bool readsBody;
  };
  // The route of the longest pattern matching path, or null.
  [[nodiscard]] const Route* match(std::string_view path) const;

  std::vector<Route> routes_;
};

// The canonical form of a decoded path: "." and ".." segments resolved, doubled
// slashes merged, a trailing slash kept. Always begins with "/".
[[nodiscard]] std::string cleanPath(std::string_view path);

// The "Location" of a redirect to a decoded path plus a raw query: the path
// percent-encoded so that it stays on this site.
[[nodiscard]] std::string redirectLocation(std::string_view cleanPath, std::string_view rawQuery);

}  // namespace tarn
