// Deadlines over real HTTP: a client that never reads its answers, a body that trickles,
// and the connection cap making room by ending a connection stuck in a write.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace tarn::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// A connection to the server with a 4 KiB receive buffer that pipelines landing-page
// requests until the server stops taking them (it is stuck writing answers nobody reads).
int stuckReader() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += request;
  // Send until the server has not taken a byte for half a second.
  auto lastProgress = steady_clock::now();
  size_t at = 0;
  while (secondsSince(lastProgress) < 0.5) {
    ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % burst.size();
      lastProgress = steady_clock::now();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    } else {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  return fd;
}

TEST(DeadlinesE2e, AClientThatNeverReadsIsClosedAtTheWriteTimeOut) {
  Settings s{{"TARN_WRITE_TIMEOUT", "1"}};
  Server server;
  ASSERT_EQ(get("/robots.txt").status, 200);
  ASSERT_TRUE(eventually([&] { return procEntries(server.pid(), "task") == 1; })) << "only the accept loop";
  const auto start = steady_clock::now();
  int fd = stuckReader();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(procEntries(server.pid(), "task"), 2) << "its connection is still being served";
  // Others are served meanwhile.
  EXPECT_EQ(get("/robots.txt").status, 200);
  // The stall began within the sending above; one second later its connection ends.
  EXPECT_TRUE(eventually([&] { return procEntries(server.pid(), "task") == 1; }, std::chrono::seconds(5)));
  EXPECT_LT(secondsSince(start), 5.0);
  ::close(fd);
}

TEST(DeadlinesE2e, AtTheCapAConnectionStuckInAWriteMakesRoom) {
  Settings s{{"TARN_MAX_CONNECTIONS", "1"}, {"TARN_WRITE_TIMEOUT", "60"}};
  Server server;
  // The start-up probe's connection may not even be accepted yet: let it come and go.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(eventually([&] { return procEntries(server.pid(), "task") == 1; })) << "the start-up probe has left";
  int fd = stuckReader();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(procEntries(server.pid(), "task"), 2) << "the stuck connection holds the one place";
  HttpResponse r = get("/robots.txt");
  EXPECT_EQ(r.status, 200) << "the stuck connection was ended for the newcomer";
  EXPECT_EQ(server.stderrText().find("connection limit"), std::string::npos) << server.stderrText();
  ::close(fd);
}

TEST(DeadlinesE2e, ATricklingBodyIsClosedAtItsDeadlineOrItsRate) {
  struct Case {
    const char* name;
    const char* bodyTimeout;
    double atLeast, atMost;  // seconds after the head until the server closes
  } cases[] = {
      {"the body time-out", "1", 0.8, 3.0},
      // No total: the slowest rate allowed ends it once its grace of 5 s is over.
      {"the minimum rate", "0", 4.5, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s{{"TARN_BODY_TIMEOUT", c.bodyTimeout}, {"TARN_HEAD_TIMEOUT", "5"}};
    Server server;
    int fd = connectLocal();
    ASSERT_GE(fd, 0);
    std::string head =
        "POST /settings HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 60000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto start = steady_clock::now();
    bool closed = false;
    // One byte every 200 ms: each read comes well within the head time-out.
    while (!closed && secondsSince(start) < 10) {
      (void)sendAndRead(fd, "a", closed, 200);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(secondsSince(start), c.atLeast);
    EXPECT_LE(secondsSince(start), c.atMost);
    ::close(fd);
  }
}

TEST(DeadlinesE2e, TwoHostHeadersAreRefused) {
  Server server;
  Exchange ex = rawExchange("GET /robots.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  EXPECT_EQ(statusOf(ex.bytes), 400) << ex.bytes.substr(0, 80);
  EXPECT_TRUE(ex.closed);
}

}  // namespace
}  // namespace tarn::e2e
