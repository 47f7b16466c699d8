/*
 * Answers metrics scrapes with blocking socket calls on one detached thread. startMetricsListener
 * opens the socket on the caller's thread, then hands the acceptor to the loop, which accepts a
 * connection, lets serve read a head and send the answer, and closes it before accepting the next.
 * A slow client therefore delays the ones queued behind it, which is why reads and writes carry
 * time-outs.
 */
#include "http/metrics_listener.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "http/listener.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A scrape is a short GET; anything longer or slower is not one.
constexpr size_t kMaxHeadBytes = 8u << 10;
constexpr int kTimeoutSeconds = 2;

[[nodiscard]] std::string answer(std::string_view status, std::string_view type, std::string_view body,
                                 bool head) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type);
  // The length is that of the full body even for HEAD, where the body itself is left out.
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  if (!head) out.append(body);
  return out;
}

// The answer to one request head (its first line is all that matters).
[[nodiscard]] std::string answerFor(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp = line.find(' ');
  std::string_view method = line.substr(0, sp);
  // A line without a space is all method and has an empty target, so a bare "GET" ends in the 404.
  std::string_view target = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  // The query plays no part in the match: "/metrics?x=1" is served like "/metrics".
  std::string_view path = target.substr(0, target.find('?'));
  bool isHead = method == "HEAD";
  if (method != "GET" && !isHead) return answer("405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n", false);
  if (path != "/metrics") return answer("404 Not Found", "text/plain", "404 Not Found\n", isHead);
  return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", metricsText(metrics()), isHead);
}

void serve(tcp::socket& socket) {
  int fd = socket.native_handle();
  // A recv or send that waits this long returns -1, which makes serve give up without an answer.
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char chunk[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so head can grow to at most 8192 + 2048 bytes.
    if (head.size() > kMaxHeadBytes) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    head.append(chunk, static_cast<size_t>(n));
  }
  std::string out = answerFor(head);
  std::string_view rest = out;
  while (!rest.empty()) {
    // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // closed peer would raise SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

std::string startMetricsListener(const ListenAddress& address) {
  // Serves until the process ends: never freed.
  static asio::io_context& io = *new asio::io_context;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  // Opening here, before the thread exists, lets a bad or busy address be returned to the caller.
  if (std::string error = openListener(*acceptor, address); !error.empty()) return "metrics: " + error;
  std::thread([acceptor = std::move(acceptor), where = formatListenAddress(address)] {
    for (;;) {
      tcp::socket socket(io);
      error_code ec;
      acceptor->accept(socket, ec);
      if (ec) {
        // A passing failure (a peer gone, a shortage): a moment's pause, then on.
        logLine("metrics: accepting on " + where + ": " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      serve(socket);
      socket.close(ec);
    }
  }).detach();
  return {};
}

}  // namespace tarn
