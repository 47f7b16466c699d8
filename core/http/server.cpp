#include "http/server.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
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
  // Before any thread starts, so that only the signal thread ever takes them.
  blockOperatorSignals();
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
  const int listenFd = acceptor.native_handle();
  startSignalThread(
      [listenFd] {
        registry().beginStop();
        // Wakes the accept below, which then ends the loop.
        ::shutdown(listenFd, SHUT_RDWR);
      },
      [log = shared->accessLog] {
        if (log) log->reopen();
      });

  error_code ec;
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (registry().stopping()) break;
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
    if (int rc = startConnectionThread(std::move(socket), *shared); rc != 0) {
      registry().leave();
      logLine(std::string("cannot start a thread for a connection: ") + std::strerror(rc));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The graceful stop: the requests in flight finish, each answer closing its connection.
  acceptor.close(ec);
  if (size_t left = registry().waitEmpty(deadlineIn(config().stopTimeoutSeconds)); left != 0)
    logLine("stopping with " + std::to_string(left) + " connection(s) still serving after TARN_STOP_TIMEOUT");
  if (shared->accessLog) shared->accessLog->flush();
  return {};
}

}  // namespace tarn
