// Raw bytes up to the router: the request head is checked and parsed as the server
// does it (the same limits, the same refusals), the Request is built from the parser,
// and Router::serve runs with the server's seven routes on handlers that only note
// which of them ran. Pipelined requests in one input are served one after the other.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "request.h"
#include "response.h"
#include "router.h"
#include "server.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The routes of the process entry, in its order.
constexpr std::string_view kPatterns[] = {"/", "/json", "/json/", "/surprise", "/surprise/", "/settings/", "/settings"};

struct Served {
  int route = -1;
  int calls = 0;
  tarn::Request seen;
};

Served* current = nullptr;

const tarn::Router& router() {
  static const tarn::Router r = [] {
    tarn::Router r;
    for (int i = 0; i < static_cast<int>(std::size(kPatterns)); ++i)
      r.handle(std::string(kPatterns[i]), [i](tarn::ResponseWriter&, const tarn::Request& req) {
        current->route = i;
        ++current->calls;
        current->seen = req;
      });
    return r;
  }();
  return r;
}

// The route the longest matching pattern picks for a canonical path.
int expectedRoute(std::string_view path) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(std::size(kPatterns)); ++i) {
    std::string_view p = kPatterns[i];
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    if (hit && (best < 0 || p.size() > kPatterns[best].size())) best = i;
  }
  return best;
}

enum class Head { NeedMore, Complete, Refused };

// The server's own check of the head before the parser sees it: a bare CR or LF, or a
// folded line, is refused, and so is a head past kMaxHeaderBytes.
Head scanHead(std::string_view data, size_t& length) {
  const size_t limit = std::min(data.size(), tarn::kMaxHeaderBytes);
  for (size_t i = 0; i < limit; ++i) {
    char c = data[i];
    if (c == '\n') return Head::Refused;
    if (c != '\r') continue;
    if (i + 1 >= data.size()) return Head::NeedMore;
    if (data[i + 1] != '\n') return Head::Refused;
    if (i + 2 >= data.size()) return Head::NeedMore;
    char next = data[i + 2];
    if (next == ' ' || next == '\t') return Head::Refused;
    if (next == '\r') {
      if (i + 3 >= data.size()) return Head::NeedMore;
      if (data[i + 3] != '\n') return Head::Refused;
      if (i + 4 > tarn::kMaxHeaderBytes) return Head::Refused;
      length = i + 4;
      return Head::Complete;
    }
    ++i;
  }
  return data.size() >= tarn::kMaxHeaderBytes ? Head::Refused : Head::NeedMore;
}

bool ambiguousFraming(const http::request_header<>& h) {
  auto te = h.equal_range(http::field::transfer_encoding);
  if (te.first == te.second) return false;
  if (h.count(http::field::content_length) != 0 || h.version() < 11) return true;
  size_t codings = 0;
  bool chunked = false;
  for (auto it = te.first; it != te.second; ++it)
    for (auto coding : http::token_list{it->value()}) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  return codings != 1 || !chunked;
}

bool isTokenByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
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
  CHECK(router().readsBody(r.path) == (canonical == r.path), d);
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
  CHECK(served.route == expectedRoute(r.path), d + " -> route " + std::to_string(served.route));
  CHECK(served.seen.target == r.target && served.seen.path == r.path && served.seen.body == r.body, d);
  CHECK(!w.bodyStarted() && w.status() == 200, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string input(bytes);
  for (int served = 0; served < 8; ++served) {
    while (bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') bytes.remove_prefix(2);
    size_t headLength = 0;
    if (scanHead(bytes, headLength) != Head::Complete) return 0;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(tarn::kMaxHeaderBytes));
    parser.body_limit(tarn::kMaxBodyBytes);
    parser.eager(false);
    beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), headLength), ec);
    if (ec || !parser.is_header_done()) return 0;  // refused: 400 or 431
    CHECK(used == headLength, input);
    bytes.remove_prefix(used);
    const auto& h = parser.get().base();
    if (ambiguousFraming(h)) return 0;
    if (h.version() < 10 || h.version() >= 20) return 0;

    tarn::Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    if (!tarn::splitTarget(r.target, r.path, r.rawQuery)) return 0;
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    bool closeAfter = false;
    if (!parser.is_done()) {
      parser.eager(true);
      while (!parser.is_done() && !bytes.empty()) {
        size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(n);
        if (ec == http::error::need_more) {
          ec = {};
          if (n == 0) break;
          continue;
        }
        if (ec) break;
      }
      if (ec == http::error::body_limit) {
        r.bodyTooLarge = true;
        closeAfter = true;
      } else if (ec || !parser.is_done()) {
        return 0;  // a malformed chunk, or the peer left mid-body
      } else {
        r.body = parser.get().body();
        CHECK(r.body.size() <= tarn::kMaxBodyBytes, input);
      }
    }
    checkServed(r, input);
    if (closeAfter || !parser.keep_alive()) return 0;
  }
  return 0;
}
