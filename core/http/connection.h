// One connection: its requests read, served through the router and answered in order,
// under the server's limits (head, idle and body time, buffer size). Each connection
// runs on a detached thread of its own, started by the accept loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace tarn {

// Serves socket on a new detached thread with a small stack; the connection leaves the
// registry when it ends. 0, or the error number when no thread could be started (the
// socket is then closed and the caller still counts it).
[[nodiscard]] int startConnectionThread(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace tarn
