// Opening a listening TCP socket on a numeric address, for the public server and the
// metrics listener alike. Called at start-up, before serving.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/config.h"

namespace tarn {

// Opens, binds and listens on the address; the failure's text ("cannot listen on ..."),
// or empty. A restart may bind while old connections linger; a second live listener
// on the same address still fails.
[[nodiscard]] std::string openListener(boost::asio::ip::tcp::acceptor& acceptor, const ListenAddress& address);

}  // namespace tarn
