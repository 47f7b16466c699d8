#include "http/connection.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/framing.h"
#include "http/registry.h"
#include "http/request_parser.h"
#include "http/send_response.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Idle keep-alive connections cost little with a small stack; the handlers' deepest
// calls (database client, templates) stay far below it. The sanitizers need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStack = 8u << 20;
#else
constexpr size_t kThreadStack = 512u << 10;
#endif

// What a connection may keep allocated between requests.
constexpr size_t kIdleBufferBytes = 4u << 10;

// The slowest a body may come once its grace is over, whether or not a body time-out
// is set.
constexpr auto kBodyRateGrace = std::chrono::seconds(5);
constexpr double kMinBodyBytesPerSecond = 1024;

// Whether the peer has closed its side: a later request already sent does not count.
[[nodiscard]] bool peerHasClosed(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class Connection {
 public:
  Connection(tcp::socket socket, const ConnectionShared& shared, std::string client)
      : socket_(std::move(socket)), router_(*shared.router), shared_(shared), client_(std::move(client)) {}

  // Serves requests in order until the peer leaves or one of them ends the connection.
  void run() {
    for (;;) {
      switch (serveOne()) {
        case Next::kKeepOpen:
          continue;
        case Next::kCloseAfterAnswer:
          closeAfterAnswer(socket_);
          return;
        case Next::kDrop:
          return;
      }
    }
  }

 private:
  enum class Next { kKeepOpen, kCloseAfterAnswer, kDrop };

  // Answers with a refusal and ends the connection; whatever follows is never read.
  Next refuse(http::status status) {
    metrics().requests.add({"refused", std::to_string(static_cast<unsigned>(status))});
    return sendRefusal(socket_, status) ? Next::kCloseAfterAnswer : Next::kDrop;
  }

  // Counts one answered request and writes its access log line.
  void record(const Request& r, const ResponseWriter& w, unsigned version, Clock::time_point started,
              std::chrono::system_clock::time_point received) {
    const SentAnswer sent = answerOf(w, r.method == "HEAD");
    const auto taken = Clock::now() - started;
    metrics().requests.add({router_.routeName(r.path), std::to_string(sent.status)});
    metrics().requestSeconds.observe(std::chrono::duration<double>(taken).count());
    if (!shared_.accessLog) return;
    AccessRecord line;
    line.client = client_;
    line.received = received;
    line.method = r.method;
    line.target = r.target;
    line.version = version;
    line.status = sent.status;
    line.bytes = sent.bodyBytes;
    line.referer = r.header("Referer").value_or("");
    line.userAgent = r.header("User-Agent").value_or("");
    line.micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(taken).count());
    line.rows = w.resultRows();
    shared_.accessLog->write(accessLogLine(line, shared_.logQuery));
  }

  enum class Got { kBytes, kTimedOut, kFull, kGone };

  // Reads what the peer sends into buf_, waiting until the deadline at most; nothing is
  // allocated before there is something to read.
  Got readMore(std::optional<Clock::time_point> deadline) {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return Got::kFull;
    for (;;) {
      int wait = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Got::kTimedOut;
        wait = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd pfd{socket_.native_handle(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Got::kGone;
      if (ready == 0) return Got::kTimedOut;
      break;
    }
    error_code ec;
    size_t n = socket_.read_some(buf_.prepare(std::min(room, kReadChunk)), ec);
    if (ec || n == 0) return Got::kGone;
    buf_.commit(n);
    return Got::kBytes;
  }

  // Reads into buf_ until it holds a whole request head; its length, or 0 when the
  // request is refused (answer set in `refusal`), the peer left or its time ran out.
  // While nothing of the head has come, the connection counts as idle.
  size_t readHead(std::optional<http::status>& refusal) {
    // The idle time runs until the first byte of the head, the head's own from there.
    bool started = buf_.size() != 0;
    std::optional<Clock::time_point> deadline = deadlineIn(started ? config().headTimeoutSeconds
                                                                   : config().idleTimeoutSeconds);
    WaitMark idle(socket_.native_handle(), Registry::Wait::kNextRequest, !started);
    size_t from = 0;
    for (;;) {
      // Blank lines before a request line are allowed and skipped.
      auto data = static_cast<const char*>(buf_.data().data());
      size_t skip = 0;
      while (skip + 1 < buf_.size() && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
      if (skip != 0) {
        buf_.consume(skip);
        from = 0;
        continue;
      }
      HeadScan scan = scanHead(std::string_view(data, buf_.size()), from);
      switch (scan.state) {
        case HeadState::kComplete:
          return scan.length;
        case HeadState::kTooLarge:
          refusal = http::status::request_header_fields_too_large;
          return 0;
        case HeadState::kMalformed:
          refusal = http::status::bad_request;
          return 0;
        case HeadState::kNeedMore:
          from = scan.resume;
          break;
      }
      switch (readMore(deadline)) {
        case Got::kBytes: break;
        case Got::kFull: refusal = http::status::request_header_fields_too_large; return 0;
        case Got::kTimedOut: case Got::kGone: return 0;
      }
      if (!started) {
        started = true;
        idle.clear();
        deadline = deadlineIn(config().headTimeoutSeconds);
      }
    }
  }

  // Reads the rest of the body through the parser in pieces of at most one read, kept or
  // dropped as the parser was told. Each read waits for the head time-out at most; the
  // whole body must come within the body time-out from the end of the head, and after a
  // short grace at kMinBodyBytesPerSecond or faster.
  std::optional<Next> readBody(RequestParser& parser, Request& r, bool& closeAfter) {
    const Clock::time_point start = Clock::now();
    const std::optional<Clock::time_point> whole = deadlineIn(config().bodyTimeoutSeconds);
    size_t received = 0;
    for (;;) {
      size_t used = 0;
      auto data = static_cast<const char*>(buf_.data().data());
      BodyProgress progress = feedBody(parser, std::string_view(data, buf_.size()), used);
      buf_.consume(used);
      switch (progress) {
        case BodyProgress::kDone:
          return std::nullopt;
        case BodyProgress::kBodyTooLarge:
          r.body.clear();
          r.bodyTooLarge = true;
          closeAfter = true;
          return std::nullopt;
        case BodyProgress::kBroken:
          return refuse(http::status::bad_request);
        case BodyProgress::kNeedMore:
          break;
      }
      // Each byte that came buys the time it takes at the slowest rate allowed.
      Clock::time_point until = start + kBodyRateGrace +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(received) / kMinBodyBytesPerSecond));
      if (auto silence = deadlineIn(config().headTimeoutSeconds)) until = std::min(until, *silence);
      if (whole) until = std::min(until, *whole);
      const size_t before = buf_.size();
      // While it waits for more of the body, the connection may make room at the cap.
      WaitMark waiting(socket_.native_handle(), Registry::Wait::kOnClient, true);
      const Got got = readMore(until);
      waiting.clear();
      switch (got) {
        case Got::kBytes:
          received += buf_.size() - before;
          break;
        case Got::kFull: {
          // A chunk line or trailer section that never ends.
          bool trailer = pendingIsTrailer(std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
          return refuse(trailer ? http::status::request_header_fields_too_large : http::status::bad_request);
        }
        case Got::kTimedOut:
        case Got::kGone:
          return Next::kDrop;
      }
    }
  }

  Next serveOne() {
    // Whatever one request needed, the connection keeps only a small buffer between them.
    if (buf_.capacity() > kIdleBufferBytes) buf_.shrink_to_fit();
    std::optional<http::status> refusal;
    if (readHead(refusal) == 0) return refusal ? refuse(*refusal) : Next::kDrop;
    const Clock::time_point started = Clock::now();
    const auto received = std::chrono::system_clock::now();

    Request r;
    r.clientGone = [fd = socket_.native_handle()] { return peerHasClosed(fd); };
    RequestParser parser(r);
    error_code ec;
    http::read_header(socket_, buf_, parser, ec);
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
    if (ec) return refuse(http::status::bad_request);
    switch (checkHead(parser, r)) {
      case HeadVerdict::kServe: break;
      case HeadVerdict::kBadRequest: return refuse(http::status::bad_request);
      case HeadVerdict::kVersionNotSupported: return refuse(http::status::http_version_not_supported);
    }

    BodyPlan plan = planBody(parser, router_.readsBody(r.path), r);
    bool closeAfter = closesAfter(plan);
    if (plan == BodyPlan::kContinueThenRead) {
      if (!sendBytes(socket_, "HTTP/1.1 100 Continue\r\n\r\n")) return Next::kDrop;
    }
    if (plan == BodyPlan::kRead || plan == BodyPlan::kContinueThenRead) {
      if (auto ended = readBody(parser, r, closeAfter)) return *ended;
    }

    ResponseWriter w;
    router_.serve(w, r);
    // Once the graceful stop began, every answer closes its connection.
    bool keepAlive = parser.keep_alive() && !closeAfter && !registry().stopping();
    const auto version = static_cast<unsigned>(parser.version());
    bool sent = sendResponse(socket_, w, r.method == "HEAD", version, keepAlive);
    record(r, w, version, started, received);
    if (!sent) return Next::kDrop;
    return keepAlive ? Next::kKeepOpen : Next::kCloseAfterAnswer;
  }

  tcp::socket socket_;
  const Router& router_;
  const ConnectionShared& shared_;
  const std::string client_;  // the peer's address, for the access log
  beast::flat_buffer buf_{kMaxBufferedBytes};
};

struct ConnectionTask {
  tcp::socket socket;
  const ConnectionShared* shared;
};

// A failure inside one request ends its connection only, with one line in the log.
void* runConnection(void* arg) {
  std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(arg));
  struct Leave {
    ~Leave() { registry().leave(); }
  } leave;
  error_code ec;
  auto peer = task->socket.remote_endpoint(ec);
  std::string address = ec ? std::string("-") : peer.address().to_string();
  std::string who = ec ? std::string("a client") : address + ":" + std::to_string(peer.port());
  try {
    Connection(std::move(task->socket), *task->shared, std::move(address)).run();
  } catch (const std::exception& e) {
    logLine(oneLine("serving " + who + ": " + e.what()));
  } catch (...) {
    logLine("serving " + who + ": unknown failure");
  }
  return nullptr;
}

}  // namespace

int startConnectionThread(tcp::socket socket, const ConnectionShared& shared) {
  auto task = std::make_unique<ConnectionTask>(ConnectionTask{std::move(socket), &shared});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runConnection, task.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) task.release();
  return rc;
}

}  // namespace tarn
