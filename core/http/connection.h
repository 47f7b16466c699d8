// One connection: its requests read, served through the router and answered in order,
// under the server's limits (head, idle and body time, buffer size). Each connection
// runs on a detached thread of its own, started by the accept loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/access_log.h"
#include "http/router.h"

namespace tarn {

// What every connection uses, alive for as long as any connection runs.
struct ConnectionShared {
  const Router* router = nullptr;
  AccessLog* accessLog = nullptr;  // null: no access log
  bool logQuery = true;            // the access log keeps the query string
};

// Serves socket on a new detached thread with a small stack; the connection leaves the
// registry when it ends. 0, or the error number when no thread could be started (the
// socket is then closed and the caller still counts it).
[[nodiscard]] int startConnectionThread(boost::asio::ip::tcp::socket socket, const ConnectionShared& shared);

}  // namespace tarn
