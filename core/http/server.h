// The HTTP/1.1 server loop: accepts on a TCP address and serves every connection on a
// thread of its own, requests in order, through the router. The only Beast user
// besides the response writer's callers.
#pragma once

#include <string>

#include "http/router.h"

namespace tarn {

// Listens on address:port and serves until listening or accepting fails for good;
// returns the failure's text.
[[nodiscard]] std::string listenAndServe(const std::string& address, unsigned short port, const Router& router);

}  // namespace tarn
