// The HTTP/1.1 server loop: accepts on a TCP address and serves every connection on a
// thread of its own, requests in order, through the router. The only Beast user
// besides the response writer's callers.
#pragma once

#include <string>

#include "router.h"

namespace tarn {

// Request line plus headers beyond this get 431 and the connection is closed.
inline constexpr size_t kMaxHeaderBytes = 1u << 20;
// A request body beyond this is discarded and the request marked bodyTooLarge; the
// connection is closed after the answer.
inline constexpr size_t kMaxBodyBytes = 10u << 20;

// Listens on address:port and serves until listening or accepting fails for good;
// returns the failure's text.
[[nodiscard]] std::string listenAndServe(const std::string& address, unsigned short port, const Router& router);

}  // namespace tarn
