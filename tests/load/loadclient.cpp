// The load battery's own HTTP/1.1 client, for what the load generators do not check:
// every answer's status, length and content, on 127.0.0.1:8080 only.
//
//   loadclient churn REQUESTS THREADS TARGET...   a new connection per request
//   loadclient probe SECONDS INTERVAL_MS TARGET   one request at a time, timed
//   loadclient pipeline COUNT                     COUNT requests in one write
//
// TARGET is PATH or PATH@MARKER: the answer must be a 200 whose body holds MARKER.
// Each mode prints one line of key=value figures and exits 0 only when nothing failed.
// Every loop is bounded by its count and by time-outs, and stops by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// getRequest spells the same port out in its Host header, so a change here has to be made there
// too.
constexpr int kPort = 8080;
// An answer slower than this counts as a failure (the server has no time-outs of its own).
constexpr int kRequestTimeoutMs = 10000;

// An empty marker means that check looks at the status alone.
struct Target {
  std::string path;
  std::string marker;
};

// Splits at the first '@': "/json?q=boat@page" becomes path "/json?q=boat" and marker "page". A
// path therefore cannot hold a plain '@', while a marker can.
Target parseTarget(const std::string& arg) {
  auto at = arg.find('@');
  if (at == std::string::npos) return {arg, ""};
  return {arg.substr(0, at), arg.substr(at + 1)};
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whole milliseconds, rounded down and held at 0 once the deadline has passed: poll takes a
// negative time-out as "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The values index the count arrays. kOk has to stay 0, because the totals read counts[0] as the
// successes and printOutcomes starts at 1.
enum class Outcome { kOk, kConnect, kSend, kTimeout, kClosed, kMalformed, kStatus, kMarker };

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kConnect: return "connect";
    case Outcome::kSend: return "send";
    case Outcome::kTimeout: return "timeout";
    case Outcome::kClosed: return "closed";
    case Outcome::kMalformed: return "malformed";
    case Outcome::kStatus: return "status";
    case Outcome::kMarker: return "marker";
  }
  return "?";
}
// Must equal the number of Outcome values: it sizes the count arrays and bounds the loops over
// them. A new outcome needs a higher count here and a name in outcomeName.
constexpr int kOutcomes = 8;

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connectLocal() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
  // acknowledged, which would show up in the measured times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// False covers a time-out as well as an error, so callers report either one as a send failure.
bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  size_t at = 0;
  while (at < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a write to a
    // closed connection return an error; otherwise SIGPIPE would end the whole process.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; 1 read, 0 peer closed, -1 error, -2 time-out.
int readMore(int fd, std::string& buf, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so interrupted calls do not stretch the deadline. A deadline
    // already past is a time-out even if bytes are waiting.
    int left = msLeft(deadline);
    if (left == 0) return -2;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
    // One successful recv per call: the caller tries to parse after each piece, since only the
    // parser knows when an answer is complete.
    return 1;
  }
}

struct Response {
  int status = 0;
  bool closeAfter = false;
  std::string body;
};

// Parses one complete response at the start of buf into r and removes it from buf;
// 1 done, 0 needs more bytes, -1 malformed. Only Content-Length framing is accepted:
// the server frames every answer that way.
int takeResponse(std::string& buf, Response& r) {
  size_t end = buf.find("\r\n\r\n");
  // The head is still incomplete. More than 1 MiB without a blank line is given up as malformed,
  // so buf cannot grow without end.
  if (end == std::string::npos) return buf.size() > (1u << 20) ? -1 : 0;
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0 && buf.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
  // Clears what an earlier call left in r. The status is filled in even when the result is 0, so r
  // is meaningful only after a 1.
  r = Response{};
  // Both accepted prefixes are 9 bytes long, so the status digits start at offset 9.
  r.status = std::atoi(buf.c_str() + 9);
  // Keeps the line break of the last header, so that a search for a whole line ending in "\r\n"
  // also matches there. Lower-casing follows because header names are case-insensitive.
  std::string head = buf.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.closeAfter = head.find("\r\nconnection: close\r\n") != std::string::npos;
  // The leading line break ties the match to the start of a line; a header that merely ends in
  // "content-length:" is not taken for it.
  size_t cl = head.find("\r\ncontent-length:");
  bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  size_t length = 0;
  if (cl != std::string::npos) {
    // 17 is the length of the search text, line break and colon included. strtoull skips the space
    // before the digits.
    length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  } else if (!bodiless) {
    return -1;
  }
  // With the blank line found at 60 and a length of 5, the body is bytes 64 to 68 and total is 69.
  size_t total = end + 4 + length;
  // buf is left whole here, so the next call parses the head again from the start with more bytes
  // behind it.
  if (buf.size() < total) return 0;
  r.body = buf.substr(end + 4, length);
  // Bytes past total belong to the next answer on the connection and move to the front for the
  // next call.
  buf.erase(0, total);
  return 1;
}

// HTTP/1.1 keeps a connection open by default, so close asks the server to end it; pipeline passes
// false to get all its answers on one connection.
std::string getRequest(const std::string& path, bool close) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  if (close) req += "Connection: close\r\n";
  return req + "\r\n";
}

// The status is judged first: an error page without the marker counts as a status failure.
Outcome check(const Response& r, const Target& t) {
  if (r.status != 200) return Outcome::kStatus;
  if (!t.marker.empty() && r.body.find(t.marker) == std::string::npos) return Outcome::kMarker;
  return Outcome::kOk;
}

// One request on a new connection that the server must close after the answer.
Outcome oneRequest(const Target& t) {
  // One budget for sending, reading and the final wait for the close, so an answer that trickles
  // in cannot renew it.
  auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  int fd = connectLocal();
  if (fd < 0) return Outcome::kConnect;
  Outcome out;
  if (!sendAll(fd, getRequest(t.path, true), deadline)) {
    out = Outcome::kSend;
  } else {
    std::string buf;
    Response r;
    int got = 0;
    for (;;) {
      // Parsing comes before reading; the first pass finds an empty buffer and simply asks for
      // bytes.
      got = takeResponse(buf, r);
      if (got != 0) break;
      int rc = readMore(fd, buf, deadline);
      if (rc == 1) continue;
      // -2 stands for a time-out; -3 joins a close and a read error before the answer was
      // complete, and both end as kClosed.
      got = rc == -2 ? -2 : -3;
      break;
    }
    if (got == 1) {
      out = check(r, t);
      // The answer must end the connection: nothing more, then the server's close.
      if (out == Outcome::kOk) {
        // Only a clean close (0) with an empty buffer passes. Extra bytes, whether they came with
        // the answer or after it, and a reset all count as malformed.
        int rc = readMore(fd, buf, deadline);
        if (rc == -2) out = Outcome::kTimeout;
        else if (rc != 0 || !buf.empty()) out = Outcome::kMalformed;
      }
    } else if (got == -1) {
      out = Outcome::kMalformed;
    } else if (got == -2) {
      out = Outcome::kTimeout;
    } else {
      out = Outcome::kClosed;
    }
  }
  ::close(fd);
  return out;
}

// Nearest rank on a sorted copy. With 5 samples, p=50 gives 0.5*4+0.5=2.5, index 2, the middle
// one; p=99 gives 4.46, index 4, the largest. The empty case must return first, because size()-1
// would wrap.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void printOutcomes(const long counts[kOutcomes]) {
  for (int i = 1; i < kOutcomes; ++i) std::printf(" %s=%ld", outcomeName(static_cast<Outcome>(i)), counts[i]);
}

// Threads draw request numbers from one shared counter and keep their own tallies, which they
// merge once at the end, so the lock does not disturb the timings.
int churn(long requests, int threads, const std::vector<Target>& targets) {
  std::atomic<long> next{0};
  std::mutex mu;
  long counts[kOutcomes] = {};
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(requests));
  std::string firstFailure;
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      long local[kOutcomes] = {};
      std::vector<double> lat;
      std::string failure;
      // fetch_add hands out each number once. Every thread stops on its first number past the end,
      // so next finishes at requests + threads.
      for (long i; (i = next.fetch_add(1)) < requests;) {
        // Targets take turns by request number: with 3 targets, request 7 goes to targets[1].
        const Target& target = targets[static_cast<size_t>(i) % targets.size()];
        auto t0 = Clock::now();
        Outcome o = oneRequest(target);
        lat.push_back(msSince(t0));
        ++local[static_cast<int>(o)];
        if (o != Outcome::kOk && failure.empty()) failure = std::string(outcomeName(o)) + " on " + target.path;
      }
      std::lock_guard<std::mutex> lock(mu);
      for (int k = 0; k < kOutcomes; ++k) counts[k] += local[k];
      latencies.insert(latencies.end(), lat.begin(), lat.end());
      // The failure kept comes from the first thread to merge one, which need not be the earliest
      // in time.
      if (firstFailure.empty()) firstFailure = failure;
    });
  }
  // The threads hold references to this function's locals, so they must be joined before it reads
  // the totals without the lock or returns.
  for (auto& th : pool) th.join();
  double secs = msSince(start) / 1000.0;
  long failed = requests - counts[0];
  std::printf("requests=%ld ok=%ld failed=%ld", requests, counts[0], failed);
  printOutcomes(counts);
  std::printf(" seconds=%.1f rate=%.0f p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", secs, requests / secs,
              percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100));
  if (!firstFailure.empty()) std::printf("first failure: %s\n", firstFailure.c_str());
  return failed == 0 ? 0 : 1;
}

int probe(double seconds, int intervalMs, const Target& target) {
  long counts[kOutcomes] = {};
  std::vector<double> latencies;
  std::string firstFailure;
  // The end is tested before each request; one already begun runs to its finish, and its pause
  // follows too.
  auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    Outcome o = oneRequest(target);
    double ms = msSince(t0);
    latencies.push_back(ms);
    ++counts[static_cast<int>(o)];
    if (o != Outcome::kOk && firstFailure.empty()) firstFailure = outcomeName(o);
    // The interval runs from start to start: at 100 ms, an answer in 30 ms is followed by a 70 ms
    // pause, and one in 140 ms by the next request at once.
    if (ms < intervalMs) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(intervalMs - ms));
  }
  long total = static_cast<long>(latencies.size());
  long failed = total - counts[0];
  std::printf("requests=%ld ok=%ld failed=%ld", total, counts[0], failed);
  printOutcomes(counts);
  std::printf(" p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", percentile(latencies, 50), percentile(latencies, 99),
              percentile(latencies, 100));
  if (!firstFailure.empty()) std::printf("first failure: %s\n", firstFailure.c_str());
  // A run so short that no request was sent, such as 0.0001 seconds, must not pass as a success.
  return failed == 0 && total > 0 ? 0 : 1;
}

// COUNT searches with distinct page numbers in one write on one connection; each answer
// names its page ("page": "p+1"), so the order of the answers shows on the wire.
int pipeline(int count) {
  // A single deadline for the whole exchange, all answers included.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  int fd = connectLocal();
  if (fd < 0) {
    std::printf("sent=0 answered=0 in_order=0 failed=%d (cannot connect)\n", count);
    return 1;
  }
  std::string all;
  for (int p = 1; p <= count; ++p) all += getRequest("/json?q=boat&p=" + std::to_string(p), false);
  bool sent = sendAll(fd, all, deadline);
  int answered = 0, inOrder = 0, bad = 0;
  std::string firstProblem;
  std::string buf;
  bool open = true;
  // The loop takes every complete answer out of buf before it reads again, since one read may
  // bring several.
  while (sent && answered < count) {
    Response r;
    int got = takeResponse(buf, r);
    if (got == -1) {
      firstProblem = "malformed answer after " + std::to_string(answered);
      break;
    }
    if (got == 1) {
      ++answered;
      // Request n asks for p=n and its answer names page n+1, so the third answer must hold
      // "page": "4". An answer out of turn fails this test even with status 200.
      std::string want = "\"page\": \"" + std::to_string(answered + 1) + "\"";
      if (r.status == 200 && r.body.find(want) != std::string::npos) {
        ++inOrder;
      } else {
        ++bad;
        if (firstProblem.empty()) {
          size_t at = r.body.find("\"page\"");
          firstProblem = "answer " + std::to_string(answered) + ": status " + std::to_string(r.status) + ", " +
                         (at == std::string::npos ? std::string("no page") : r.body.substr(at, 16));
        }
      }
      continue;
    }
    // After a close or a read error, answers already in buf are still counted; the loop ends when
    // what remains is incomplete.
    if (!open) break;
    int rc = readMore(fd, buf, deadline);
    if (rc == -2) {
      firstProblem = "time-out after " + std::to_string(answered) + " answers";
      break;
    }
    if (rc != 1) open = false;
  }
  if (firstProblem.empty() && answered < count)
    firstProblem = (sent ? "connection closed after " : "send failed after ") + std::to_string(answered);
  ::close(fd);
  // Missing answers count as failed along with wrong or misplaced ones.
  int failed = count - inOrder;
  std::printf("sent=%d answered=%d in_order=%d failed=%d\n", sent ? count : 0, answered, inOrder, failed);
  if (!firstProblem.empty()) std::printf("first problem: %s\n", firstProblem.c_str());
  return failed == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: loadclient churn REQUESTS THREADS TARGET...\n"
               "       loadclient probe SECONDS INTERVAL_MS TARGET\n"
               "       loadclient pipeline COUNT\n");
  // Status 2 sets a wrong command line apart from a run with failures, which exits 1.
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string mode = argv[1];
  // Line buffering hands each finished line on at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "churn" && argc >= 5) {
    long requests = std::atol(argv[2]);
    int threads = std::atoi(argv[3]);
    // atol and atoi give 0 for text that is not a number, so the lower bound turns that away as
    // well.
    if (requests <= 0 || requests > 10'000'000 || threads <= 0 || threads > 1024) usage();
    std::vector<Target> targets;
    for (int i = 4; i < argc; ++i) targets.push_back(parseTarget(argv[i]));
    return churn(requests, threads, targets);
  }
  if (mode == "probe" && argc == 5) {
    double seconds = std::atof(argv[2]);
    int interval = std::atoi(argv[3]);
    if (seconds <= 0 || seconds > 3600 || interval < 0 || interval > 60000) usage();
    return probe(seconds, interval, parseTarget(argv[4]));
  }
  if (mode == "pipeline" && argc == 3) {
    int count = std::atoi(argv[2]);
    if (count <= 0 || count > 10000) usage();
    return pipeline(count);
  }
  usage();
}
