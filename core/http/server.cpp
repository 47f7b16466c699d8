#include "http/server.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/deadline.h"
#include "base/log.h"
#include "http/connection.h"
#include "http/descriptors.h"
#include "http/registry.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The kernel doubles it; the largest pages fit in it whole.
constexpr int kSendBufferBytes = 64 << 10;

// Accept failures that pass: a peer gone before it was accepted, a network hiccup,
// or a shortage of descriptors or memory that closing connections will relieve.
[[nodiscard]] bool isTransient(const error_code& ec, bool& shortage) {
  shortage = false;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      shortage = true;
      return true;
    case EINTR: case EAGAIN: case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string listenAndServe(const std::string& address, unsigned short port, const Router& router) {
  // A peer that closes early must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Connection threads are detached and may outlive this call: what they use is never freed.
  static asio::io_context& io = *new asio::io_context;
  const Router* shared = new Router(router);

  const size_t cap = connectionCap(raiseDescriptorLimit());
  auto lastTurnedAwayLog = Clock::time_point{};
  size_t turnedAway = 0;

  std::string where = address + ":" + std::to_string(port);
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return "cannot listen on " + where + ": " + ec.message();
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(io);
  if (acceptor.open(endpoint.protocol(), ec); ec) return "cannot listen on " + where + ": socket: " + ec.message();
  // A restart may bind while old connections linger; a second live listener still fails.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return "cannot listen on " + where + ": " + ec.message();
  if (acceptor.bind(endpoint, ec); ec) return "cannot listen on " + where + ": bind: " + ec.message();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return "cannot listen on " + where + ": listen: " + ec.message();

  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      bool shortage = false;
      if (!isTransient(ec, shortage)) return "accepting on " + where + " failed: " + ec.message();
      if (shortage) {
        pause = std::clamp(pause * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        logLine("accepting on " + where + ": " + ec.message() + "; retrying in " + std::to_string(pause.count()) +
                "ms");
        std::this_thread::sleep_for(pause);
      } else {
        logLine("accepting on " + where + ": " + ec.message());
      }
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (!registry().admit(cap)) {
      // Logged before the answer, so the line is there once the client has its 503.
      ++turnedAway;
      if (Clock::now() - lastTurnedAwayLog >= std::chrono::seconds(1)) {
        logLine("connection limit of " + std::to_string(cap) + " reached: " + std::to_string(turnedAway) +
                " connection(s) answered 503");
        lastTurnedAwayLog = Clock::now();
        turnedAway = 0;
      }
      turnAway(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // A client that sends requests and never reads must stall its connection after a
    // few answers, not after megabytes of them, so its write deadline can end it.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
    if (int rc = startConnectionThread(std::move(socket), *shared); rc != 0) {
      registry().leave();
      logLine(std::string("cannot start a thread for a connection: ") + std::strerror(rc));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tarn
