#include "http/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/config.h"
#include "base/log.h"
#include "http/framing.h"
#include "http/request_parser.h"
#include "http/sniff.h"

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

// How long a closing connection keeps reading what the peer still sends.
constexpr auto kLinger = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// The moment a time-out setting ends from now; none for 0 or less.
[[nodiscard]] std::optional<Clock::time_point> deadlineIn(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e7)));
}

// ---- the connections alive ---------------------------------------------------------

// Counts live connections, and knows which of them wait for a next request with nothing
// read, so that at the cap the longest-waiting of those can make room for a newcomer.
class Registry {
 public:
  // Whether a new connection may start; may close an idle one to make room.
  bool admit(size_t cap) {
    std::lock_guard lock(mu_);
    if (live_ >= cap) {
      if (idle_.empty()) return false;
      // Waking its poll ends that connection; the descriptor stays open until it returns.
      ::shutdown(idle_.front(), SHUT_RDWR);
      idle_.erase(idle_.begin());
    }
    ++live_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --live_;
  }
  void setIdle(int fd, bool idle) {
    std::lock_guard lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), fd);
    if (idle && it == idle_.end()) idle_.push_back(fd);
    if (!idle && it != idle_.end()) idle_.erase(it);
  }

 private:
  std::mutex mu_;
  size_t live_ = 0;
  std::deque<int> idle_;
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

// Marks a connection idle in the registry for as long as it lives or until cleared.
class IdleMark {
 public:
  IdleMark(int fd, bool idle) : fd_(fd), idle_(idle) {
    if (idle_) registry().setIdle(fd_, true);
  }
  ~IdleMark() { clear(); }
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;
  void clear() {
    if (idle_) registry().setIdle(fd_, false);
    idle_ = false;
  }

 private:
  int fd_;
  bool idle_;
};

// ---- the answer ------------------------------------------------------------------

bool isTokenByte(unsigned char c) {
  if (isAsciiAlnum(static_cast<char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

[[nodiscard]] bool isHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

// A header value never carries a line break into the response.
[[nodiscard]] std::string headerValueSafe(std::string_view value) {
  std::string out(value);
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
  gmtime_r(&now, &utc);
  char text[64];
  size_t len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, len);
}

// Sends w's response; false when the connection broke.
bool sendResponse(tcp::socket& socket, const ResponseWriter& w, bool head, unsigned version, bool keepAlive) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  http::response<http::span_body<const char>> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  bool hasType = false, hasDate = false;
  for (const auto& [name, value] : w.headers()) {
    if (!isHeaderName(name) || isServerOwned(name)) continue;
    hasType = hasType || equalsIgnoringAsciiCase(name, "Content-Type");
    hasDate = hasDate || equalsIgnoringAsciiCase(name, "Date");
    res.insert(name, headerValueSafe(value));
  }
  const std::string& body = w.body();
  if (!hasDate) res.set(http::field::date, httpDate());
  if (!hasType) res.set(http::field::content_type, sniffContentType(body));
  bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) res.content_length(body.size());
  if (!bodiless && !head) res.body() = beast::span<const char>(body.data(), body.size());
  res.keep_alive(keepAlive);
  error_code ec;
  http::response_serializer<http::span_body<const char>> sr{res};
  if (head || bodiless) {
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, sr, ec);
  }
  return !ec;
}

// A refusal of the server's own, after which the connection is closed.
bool sendRefusal(tcp::socket& socket, http::status status) {
  ResponseWriter w;
  w.writeHeader(static_cast<int>(status));
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string text = std::to_string(static_cast<unsigned>(status)) + " ";
  text.append(http::obsolete_reason(status));
  text.push_back('\n');
  w.write(text);
  return sendResponse(socket, w, false, 11, false);
}

// Closes after an answer: the sending side first, then what the peer still sends is
// read for a moment, so that unread bytes do not reset the connection before the peer
// has read the answer.
void closeAfterAnswer(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto deadline = std::chrono::steady_clock::now() + kLinger;
  char sink[16 << 10];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// ---- one connection --------------------------------------------------------------

class Connection {
 public:
  Connection(tcp::socket socket, const Router& router)
      : socket_(std::move(socket)), router_(router) {}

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
  Next refuse(http::status status) { return sendRefusal(socket_, status) ? Next::kCloseAfterAnswer : Next::kDrop; }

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
    IdleMark idle(socket_.native_handle(), !started);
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
  // dropped as the parser was told. Each read waits for the head time-out at most.
  std::optional<Next> readBody(RequestParser& parser, Request& r, bool& closeAfter) {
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
      switch (readMore(deadlineIn(config().headTimeoutSeconds))) {
        case Got::kBytes:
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

    Request r;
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
      asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return Next::kDrop;
    }
    if (plan == BodyPlan::kRead || plan == BodyPlan::kContinueThenRead) {
      if (auto ended = readBody(parser, r, closeAfter)) return *ended;
    }

    ResponseWriter w;
    router_.serve(w, r);
    bool keepAlive = parser.keep_alive() && !closeAfter;
    if (!sendResponse(socket_, w, r.method == "HEAD", static_cast<unsigned>(parser.version()), keepAlive))
      return Next::kDrop;
    return keepAlive ? Next::kKeepOpen : Next::kCloseAfterAnswer;
  }

  tcp::socket socket_;
  const Router& router_;
  beast::flat_buffer buf_{kMaxBufferedBytes};
};

struct ConnectionTask {
  tcp::socket socket;
  const Router* router;
};

// A failure inside one request ends its connection only, with one line in the log.
void* runConnection(void* arg) {
  std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(arg));
  struct Leave {
    ~Leave() { registry().leave(); }
  } leave;
  error_code ec;
  auto peer = task->socket.remote_endpoint(ec);
  std::string who = ec ? std::string("a client") : peer.address().to_string() + ":" + std::to_string(peer.port());
  try {
    Connection(std::move(task->socket), *task->router).run();
  } catch (const std::exception& e) {
    logLine(oneLine("serving " + who + ": " + e.what()));
  } catch (...) {
    logLine("serving " + who + ": unknown failure");
  }
  return nullptr;
}

// Starts a detached thread with a small stack for one connection; 0 or the error number.
int startConnectionThread(std::unique_ptr<ConnectionTask>& task) {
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

// Raises the descriptor limit as far as allowed; the soft limit that holds then.
[[nodiscard]] rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_cur;
}

// Connections served at once: the setting, else three quarters of the descriptors, so
// that a quarter (at least 64) stays for the database connections of the searches, for
// the listener and the template files; never more than the limit allows.
[[nodiscard]] size_t connectionCap(rlim_t descriptors) {
  size_t reserve = std::max<size_t>(64, descriptors / 4);
  size_t room = descriptors > reserve ? descriptors - reserve : 1;
  long setting = config().maxConnections;
  return setting > 0 ? std::min(room, static_cast<size_t>(setting)) : room;
}

// Turns away a connection past the cap without a thread: a 503 sent without waiting,
// whatever of the request has already come read and dropped, then closed.
void turnAway(tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\nRetry-After: 1\r\n\r\n503 Service Unavailable\n";
  int fd = socket.native_handle();
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  error_code ec;
  socket.close(ec);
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
    auto task = std::make_unique<ConnectionTask>(ConnectionTask{std::move(socket), shared});
    if (int rc = startConnectionThread(task); rc != 0) {
      registry().leave();
      logLine(std::string("cannot start a thread for a connection: ") + std::strerror(rc));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tarn
