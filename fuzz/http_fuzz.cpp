// Raw bytes up to the router: the request head is checked and parsed as the server
// does it (the same limits, the same refusals, a parser that fills the Request from its
// callbacks), and Router::serve runs with the server's seven routes on handlers that
// only note which of them ran. Pipelined requests in one input are served in turn.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "http/framing.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "routes.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;


struct Served {
  int route = -1;
  int calls = 0;
  tarn::Request seen;
};

Served* current = nullptr;

const tarn::Router& router() {
  static const tarn::Router r = [] {
    tarn::Router r;
    for (int i = 0; i < static_cast<int>(std::size(tarn::kRoutes)); ++i)
      r.handle(
          std::string(tarn::kRoutes[i].pattern),
          [i](tarn::ResponseWriter&, const tarn::Request& req) {
            current->route = i;
            ++current->calls;
            current->seen = req;
          },
          tarn::kRoutes[i].readsBody);
    return r;
  }();
  return r;
}

// The route the longest matching pattern picks for a canonical path.
int expectedRoute(std::string_view path) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(std::size(tarn::kRoutes)); ++i) {
    std::string_view p = tarn::kRoutes[i].pattern;
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    if (hit && (best < 0 || p.size() > tarn::kRoutes[best].pattern.size())) best = i;
  }
  return best;
}

bool isTokenByte(unsigned char c) {
  if (tarn::isAsciiAlnum(static_cast<char>(c))) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void checkServed(const tarn::Request& r, const std::string& input) {
  for (const auto& [name, value] : r.headers) {
    CHECK(!name.empty(), input);
    for (unsigned char c : name) CHECK(isTokenByte(c), input);
    CHECK(value.find_first_of("\r\n") == std::string::npos, input);
  }
  Served served;
  current = &served;
  tarn::ResponseWriter w;
  router().serve(w, r);
  current = nullptr;

  const std::string canonical = tarn::cleanPath(r.path);
  const std::string d = input + " -> path " + r.path;
  CHECK(canonical.starts_with('/'), d);
  CHECK(tarn::cleanPath(canonical) == canonical, d + " -> " + canonical);
  const int expected = canonical == r.path ? expectedRoute(r.path) : -1;
  CHECK(router().readsBody(r.path) == (expected >= 0 && tarn::kRoutes[expected].readsBody), d);
  if (canonical != r.path) {
    // A non-canonical path is redirected, on this site, to a target that routes to
    // the canonical path.
    CHECK(served.calls == 0, d);
    CHECK(w.status() == 301, d);
    const std::string location = w.headerValue("Location");
    CHECK(location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"), d + " -> " + location);
    for (unsigned char c : location) CHECK(c > 0x20 && c < 0x7F, d + " -> " + location);
    std::string path, query;
    CHECK(tarn::splitTarget(location, path, query), d + " -> " + location);
    CHECK(path == canonical, d + " -> " + location + " -> " + path);
    return;
  }
  CHECK(served.calls == 1, d);
  CHECK(served.route == expected, d + " -> route " + std::to_string(served.route));
  CHECK(served.seen.target == r.target && served.seen.path == r.path && served.seen.body == r.body, d);
  CHECK(!w.bodyStarted() && w.status() == 200, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string input(bytes);
  for (int served = 0; served < 8; ++served) {
    while (bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') bytes.remove_prefix(2);
    const tarn::HeadScan scan = tarn::scanHead(bytes, 0);
    if (scan.state != tarn::HeadState::kComplete) return 0;  // refused, or waits for more
    const size_t headLength = scan.length;

    tarn::Request r;
    tarn::RequestParser parser(r);
    beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), headLength), ec);
    if (ec || !parser.is_header_done()) return 0;  // refused: 400 or 431
    CHECK(used == headLength, input);
    bytes.remove_prefix(used);
    if (tarn::checkHead(parser, r) != tarn::HeadVerdict::kServe) return 0;

    const bool keep = router().readsBody(r.path);
    const tarn::BodyPlan plan = tarn::planBody(parser, keep, r);
    bool closeAfter = tarn::closesAfter(plan);
    if (plan == tarn::BodyPlan::kRead || plan == tarn::BodyPlan::kContinueThenRead) {
      size_t taken = 0;
      const tarn::BodyProgress progress = tarn::feedBody(parser, bytes, taken);
      CHECK(taken <= bytes.size(), input);
      bytes.remove_prefix(taken);
      if (progress == tarn::BodyProgress::kBodyTooLarge) {
        r.body.clear();
        r.bodyTooLarge = true;
        closeAfter = true;
      } else if (progress != tarn::BodyProgress::kDone) {
        return 0;  // a broken chunk gets 400; a body cut short waits or drops
      }
      CHECK(keep || r.body.empty(), input);
      CHECK(r.body.size() <= tarn::kMaxBodyBytes, input);
    }
    checkServed(r, input);
    if (closeAfter || !parser.keep_alive()) return 0;
  }
  return 0;
}
