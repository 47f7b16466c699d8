#include "http/server.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/access_log.h"
#include "base/config.h"
#include "base/deadline.h"
#include "base/log.h"
#include "http/connection.h"
#include "http/descriptors.h"
#include "http/listener.h"
#include "http/metrics_listener.h"
#include "http/registry.h"
#include "http/signals.h"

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

std::string listenAndServe(const ListenAddress& address, const Router& router) {
  // A peer that closes early must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that only this loop ever takes them.
  OperatorSignals signals;
  // Connection threads are detached and may outlive this call: what they use is never freed.
  static asio::io_context& io = *new asio::io_context;

  const size_t cap = connectionCap(raiseDescriptorLimit());
  auto lastTurnedAwayLog = Clock::time_point{};
  size_t turnedAway = 0;

  const std::string where = formatListenAddress(address);
  tcp::acceptor acceptor(io);
  if (std::string error = openListener(acceptor, address); !error.empty()) return error;

  auto* shared = new ConnectionShared{new Router(router), nullptr, config().accessLogQuery};
  if (!config().accessLog.empty()) {
    std::string error;
    std::unique_ptr<AccessLog> log = AccessLog::open(config().accessLog, error);
    if (!log) return error;
    shared->accessLog = log.release();
  }
  if (config().metrics) {
    if (std::string error = startMetricsListener(config().metricsListen); !error.empty()) return error;
  }
  auto reopenLog = [&] {
    if (shared->accessLog) shared->accessLog->reopen();
  };

  // The loop waits for a connection or a signal; accepting never blocks, so a peer
  // gone between the two costs nothing.
  error_code ec;
  acceptor.non_blocking(true, ec);
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    pollfd ready[2] = {{acceptor.native_handle(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return "accepting on " + where + " failed: poll: " + std::strerror(errno);
    }
    if (ready[1].revents != 0) {
      int sig = signals.take();
      if (sig == SIGTERM || sig == SIGINT) break;
      if (sig == SIGHUP) reopenLog();
      continue;
    }
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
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

  // The graceful stop: no more connections, the idle ones closed, and the requests in
  // flight finish, each answer closing its connection. Signals are still looked at
  // between short waits: a second stop signal ends the process at once.
  acceptor.close(ec);
  registry().beginStop();
  const std::optional<Clock::time_point> deadline = deadlineIn(config().stopTimeoutSeconds);
  for (;;) {
    auto slice = Clock::now() + std::chrono::milliseconds(50);
    if (deadline) slice = std::min(slice, *deadline);
    size_t left = registry().waitEmpty(slice);
    if (left == 0) break;
    if (deadline && Clock::now() >= *deadline) {
      logLine("stopping with " + std::to_string(left) + " connection(s) still serving after TARN_STOP_TIMEOUT");
      break;
    }
    for (int sig; (sig = signals.take()) != 0;) {
      if (sig == SIGHUP) {
        reopenLog();
        continue;
      }
      // The operator will not wait for the requests in flight.
      logLine("second stop signal: stopping at once");
      std::_Exit(EXIT_FAILURE);
    }
  }
  if (shared->accessLog) shared->accessLog->flush();
  return {};
}

}  // namespace tarn
