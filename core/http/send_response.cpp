/*
 * Turns a buffered ResponseWriter into bytes on a socket. sendResponse takes the status from
 * answerOf, filters the handler's headers, serialises the head through Beast and hands head and
 * body to sendBytes, which does all the writing under two time limits. sendRefusal fills a small
 * writer of its own and takes the same path. closeAfterAnswer comes last on a connection, since it
 * shuts the sending side before it drains and closes.
 */
#include "http/send_response.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/span.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/ascii.h"
#include "base/config.h"
#include "base/deadline.h"
#include "http/registry.h"
#include "http/sniff.h"

namespace tarn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// How long a closing connection keeps reading what the peer still sends.
constexpr auto kLinger = std::chrono::seconds(1);

// The slowest a client may read an answer: past the write time-out, each further
// 4 KiB of the answer buys one more second.
constexpr double kMinWriteBytesPerSecond = 4096;

bool isTokenByte(unsigned char c) {
  if (isAsciiAlnum(static_cast<char>(c))) return true;
  // strchr also finds the terminator of its string, so a zero byte would pass as a token byte
  // without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

[[nodiscard]] bool isHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

// A header value never carries a line break into the response.
[[nodiscard]] std::string headerValueSafe(std::string_view value) {
  std::string out(value);
  // Each bad byte becomes one space, so the length stays the same: a value "a\r\nb" goes out as
  // "a", two spaces, "b" and cannot start a header of its own.
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// The framing headers are the server's to write.
[[nodiscard]] bool isServerOwned(std::string_view name) {
  return equalsIgnoringAsciiCase(name, "Content-Length") || equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
         equalsIgnoringAsciiCase(name, "Connection");
}

[[nodiscard]] std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's struct; plain gmtime shares one static buffer, which connection
  // threads would overwrite for each other.
  gmtime_r(&now, &utc);
  char text[64];
  size_t len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, len);
}

}  // namespace

SentAnswer answerOf(const ResponseWriter& w, bool head) {
  SentAnswer a;
  a.status = w.status();
  // A status line has room for three digits: 99 or 1000 becomes 500, and the body is still sent.
  if (a.status < 100 || a.status > 999) a.status = 500;
  bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
  a.bodyBytes = bodiless || head ? 0 : w.body().size();
  return a;
}

bool sendBytes(tcp::socket& socket, std::string_view first, std::string_view second) {
  const int fd = socket.native_handle();
  const double stallSeconds = config().writeTimeoutSeconds;
  std::optional<Clock::time_point> whole;
  // With a write time-out of 30 seconds and 40960 bytes to send, the whole answer gets 30 + 10 =
  // 40 seconds. A time-out of zero or less sets no total limit.
  if (stallSeconds > 0)
    whole = deadlineIn(stallSeconds + static_cast<double>(first.size() + second.size()) / kMinWriteBytesPerSecond);
  // While it waits for room, the connection may be ended to make room for a newcomer.
  WaitMark stalled(fd, Registry::Wait::kOnClient, false);
  for (std::string_view* piece : {&first, &second}) {
    while (!piece->empty()) {
      ssize_t n = ::send(fd, piece->data(), piece->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        // A short write is normal here. The view shrinks to what is still unsent, and the loop
        // tries again at once until the kernel reports no room.
        piece->remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      // Each wait gets a fresh stall limit, so a slow but steady reader is not cut off by it; the
      // total limit still caps the sum of the waits.
      std::optional<Clock::time_point> until = deadlineIn(stallSeconds);
      if (until && whole) until = std::min(*until, *whole);
      if (!stalled.active()) stalled.set();
      for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, pollMillisLeft(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;  // past the stall time or the whole answer's time
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        break;
      }
    }
  }
  return true;
}

bool sendResponse(tcp::socket& socket, const ResponseWriter& w, bool head, unsigned version, bool keepAlive) {
  const int status = answerOf(w, head).status;
  http::response<http::span_body<const char>> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  bool hasType = false, hasDate = false;
  for (const auto& [name, value] : w.headers()) {
    // A name with a byte outside the token set, such as a space or a colon, drops the whole
    // header, because it would break the head's syntax.
    if (!isHeaderName(name) || isServerOwned(name)) continue;
    hasType = hasType || equalsIgnoringAsciiCase(name, "Content-Type");
    hasDate = hasDate || equalsIgnoringAsciiCase(name, "Date");
    // insert keeps earlier fields of the same name, which several Set-Cookie headers need; set
    // would replace them.
    res.insert(name, headerValueSafe(value));
  }
  const std::string& body = w.body();
  if (!hasDate) res.set(http::field::date, httpDate());
  if (!hasType) res.set(http::field::content_type, sniffContentType(body));
  bool bodiless = status < 200 || status == 204 || status == 304;
  // HEAD gets the length that a GET would have, although no body follows. The bodiless statuses
  // get no length at all.
  if (!bodiless) res.content_length(body.size());
  if (!bodiless && !head) res.body() = beast::span<const char>(body.data(), body.size());
  res.keep_alive(keepAlive);
  std::ostringstream headText;
  headText << res.base();
  const bool withBody = !head && !bodiless;
  // The temporary string from str() lives until the end of this full expression, so the view of it
  // stays valid throughout sendBytes.
  return sendBytes(socket, headText.str(), withBody ? std::string_view(body) : std::string_view());
}

bool sendRefusal(tcp::socket& socket, http::status status) {
  ResponseWriter w;
  w.writeHeader(static_cast<int>(status));
  // The type must be set before write(), which freezes the headers.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string text = std::to_string(static_cast<unsigned>(status)) + " ";
  text.append(http::obsolete_reason(status));
  text.push_back('\n');
  w.write(text);
  return sendResponse(socket, w, false, 11, false);
}

void closeAfterAnswer(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // One fixed deadline covers the whole drain, so a peer that keeps trickling bytes cannot extend
  // it.
  auto deadline = std::chrono::steady_clock::now() + kLinger;
  char sink[16 << 10];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This must leave the loop before poll sees the value: a negative time-out would make it wait
    // without limit.
    if (left.count() <= 0) break;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::recv(pfd.fd, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  socket.close(ec);
}

}  // namespace tarn
