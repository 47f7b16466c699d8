// The request record handed to handlers: plain values copied out of the HTTP parser,
// so handlers and their tests need no socket. Read-only for handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the raw request target, e.g. "/json?q=a%20b"
  std::string path;     // the target's path, percent-decoded
  std::string rawQuery; // the target's query string after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;     // empty for routes that never read it
  bool bodyTooLarge = false;  // the body passed the server's limit and was not kept
  // True once the client has closed the connection (or its sending side): nobody will
  // read the answer. Empty outside a server; may be called from any thread while the
  // request is being served.
  std::function<bool()> clientGone;

  // Value of the first header with this name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The cookies of every "Cookie" header, in order, as (name, value) pairs.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> requestCookies(const Request& r);

// Splits a raw target into its decoded path and raw query; false when the path
// holds a malformed percent escape.
[[nodiscard]] bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace tarn
