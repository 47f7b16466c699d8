// The HTTP/1.1 server loop: accepts on a TCP address and serves every connection on a
// thread of its own, requests in order, through the router, until listening fails or a
// stop signal's graceful stop is done; it takes the operator's signals itself. It also
// opens the access log and starts the metrics listener. Called once, from main, before
// any other thread starts.
#pragma once

#include <string>

#include "base/config.h"
#include "http/router.h"

namespace tarn {

// Listens on address and serves until listening or accepting fails for good, or until
// SIGTERM or SIGINT: then it stops accepting, closes idle connections, lets the
// requests in flight finish for up to TARN_STOP_TIMEOUT seconds and returns. The
// failure's text (the access log or the metrics address unusable, too), or empty
// after a graceful stop.
[[nodiscard]] std::string listenAndServe(const ListenAddress& address, const Router& router);

}  // namespace tarn
