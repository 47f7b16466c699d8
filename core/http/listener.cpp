/*
 * Takes a numeric address through parsing, open, bind and listen, in the order the socket calls
 * need. Errors come back through ec rather than as exceptions, and the first one ends the work
 * with a text naming the address.
 */
#include "http/listener.h"

namespace tarn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string openListener(tcp::acceptor& acceptor, const ListenAddress& address) {
  const std::string where = formatListenAddress(address);
  error_code ec;
  auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return "cannot listen on " + where + ": " + ec.message();
  tcp::endpoint endpoint(ip, address.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return "cannot listen on " + where + ": socket: " + ec.message();
  // Has to be set before bind, the call that consults it.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return "cannot listen on " + where + ": " + ec.message();
  if (acceptor.bind(endpoint, ec); ec) return "cannot listen on " + where + ": bind: " + ec.message();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return "cannot listen on " + where + ": listen: " + ec.message();
  return {};
}

}  // namespace tarn
