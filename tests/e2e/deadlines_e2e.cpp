// Deadlines over real HTTP: a client that never reads its answers, a body that trickles,
// the connection cap making room by ending a connection stuck in a write, and the
// searches' places: waits bounded, dropped or stopped when their client leaves, taken
// in arrival order, and taken by the surprise page too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <vector>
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

TEST(DeadlinesE2e, ABangIsAnsweredWhateverTheLengthOfItsAddress) {
  const std::string longBase = "https://" + std::string(17000, 'x') + ".example";
  Settings s{{"TARN_BANG_B", longBase.c_str()}};
  Server server;
  std::string escapes;
  for (int i = 0; i < 22000; ++i) escapes += "%FF";
  struct Case {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"a query of 22 000 escapes is cut", "/?q=!g+" + escapes, 303},
      {"a base address past the bound", "/?q=!b+a", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 303) {
      EXPECT_LE(r.header("Location").size(), 4096u);
    }
  }
}

// A search sent on a connection of its own whose answer is read later, if at all.
int startSearch(std::string_view target) {
  int fd = connectLocal();
  std::string bytes = getRequest(target);
  if (fd >= 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// The local index sessions of the search user running a statement.
int runningSearchStatements() {
  auto rows = adminQuery(
      "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'guest' AND command IN ('Query', 'Execute')");
  return rows.empty() ? -1 : std::atoi(rows[0][0].c_str());
}

class PlacesE2e : public ::testing::Test {
 protected:
  void SetUp() override { loadFixture("ranking.sql"); }

  // Locks the table through writer, starts a search and gives its socket once its
  // statement waits on the lock, holding its place until the writer lets go; -1 when
  // the lock or the wait failed.
  [[nodiscard]] static int searchHeldByLock(AdminSession& writer) {
    if (!writer.run("LOCK TABLES tindex WRITE")) return -1;
    int fd = startSearch("/json?q=harbour");
    if (eventually([] { return runningSearchStatements() == 1; })) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
};

TEST_F(PlacesE2e, AWaitingSearchIsDroppedWhenItsClientCloses) {
  Settings s{{"TARN_MAX_SEARCHES", "1"}, {"TARN_SEARCH_QUEUE", "1"}};
  Server server;
  // A writer holding the table keeps the one search inside waiting.
  AdminSession writer;
  int inside = searchHeldByLock(writer);
  ASSERT_GE(inside, 0) << "the search's statement waits on the lock";
  int waiting = startSearch("/json?q=guide");
  std::this_thread::sleep_for(milliseconds(300));
  ::close(waiting);
  std::this_thread::sleep_for(milliseconds(500));
  // The queue of one is free again: a newcomer waits instead of being turned away.
  int newcomer = startSearch("/json?q=walk");
  bool closed = false;
  EXPECT_EQ(sendAndRead(newcomer, "", closed, 500), "") << "no 503: it waits for its turn";
  writer.close();
  std::string answer = sendAndRead(newcomer, "", closed, 5000);
  EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200);
  for (int fd : {inside, newcomer}) ::close(fd);
}

TEST_F(PlacesE2e, AWaitIsBoundedThen503WithRetryAfter) {
  Settings s{{"TARN_MAX_SEARCHES", "1"}, {"TARN_SEARCH_WAIT", "0.5"}};
  Server server;
  AdminSession writer;
  int inside = searchHeldByLock(writer);
  ASSERT_GE(inside, 0) << "the search's statement waits on the lock";
  struct Case {
    const char* name;
    const char* target;
  } cases[] = {{"a search", "/json?q=guide"}, {"the surprise page", "/surprise"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_GE(secondsSince(start), 0.45);
    EXPECT_LT(secondsSince(start), 3.0);
  }
  writer.close();
  ::close(inside);
}

TEST_F(PlacesE2e, ARunningStatementIsStoppedWhenItsClientGoesAway) {
  Settings s{{"TARN_SEARCH_STATEMENT_TIMEOUT", "30"}};
  Server server;
  AdminSession writer;
  int fd = searchHeldByLock(writer);
  ASSERT_GE(fd, 0) << "the statement waits in the processlist";
  ::close(fd);
  // Gone from the processlist within a moment, long before its time limit, the table
  // still locked.
  EXPECT_TRUE(eventually([] { return runningSearchStatements() == 0; }, std::chrono::seconds(3)));
  EXPECT_NE(server.stdoutText().find("interrupted"), std::string::npos) << server.stdoutText();
  writer.close();
  EXPECT_EQ(get("/json?q=harbour").status, 200);
}

TEST_F(PlacesE2e, WaitingSearchesTakeTheirPlacesInArrivalOrder) {
  Settings s{{"TARN_MAX_SEARCHES", "1"}};
  Server server;
  AdminSession writer;
  int inside = searchHeldByLock(writer);
  ASSERT_GE(inside, 0) << "the search's statement waits on the lock";
  const std::vector<std::string> queries = {"guide", "walk", "map", "dawn", "tags", "closed"};
  std::vector<int> fds;
  for (const std::string& q : queries) {
    fds.push_back(startSearch("/json?q=" + q));
    std::this_thread::sleep_for(milliseconds(100));  // each has queued before the next comes
  }
  // The server's own log of statements tells the order in which they ran.
  adminSql("SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1");
  writer.close();
  for (int fd : fds) {
    bool closed = false;
    EXPECT_EQ(statusOf(sendAndRead(fd, "", closed, 10000)), 200);
  }
  adminSql("SET GLOBAL general_log = 0");
  std::vector<std::string> order;
  for (const auto& row : adminQuery("SELECT argument FROM mysql.general_log WHERE command_type = 'Execute' "
                                    "AND user_host LIKE 'guest%' ORDER BY event_time")) {
    for (const std::string& q : queries)
      if (row[0].find("\"" + q) != std::string::npos && std::find(order.begin(), order.end(), q) == order.end())
        order.push_back(q);
  }
  EXPECT_EQ(order, queries);
  for (int fd : fds) ::close(fd);
  ::close(inside);
}

TEST_F(PlacesE2e, TheSurprisePagePicksEveryQualifyingRowAlike) {
  loadFixture("surprise.sql");
  adminSql(
      "INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) VALUES"
      " (11, 'http://a.example/', 'A', '', 'x', '', 1, 1, 1, 1, NOW()),"
      " (12, 'http://b.example/', 'B', '', 'x', '', 1, 1, 1, 1, NOW()),"
      " (13, 'https://c.example/', 'C', '', 'x', '', 1, 1, 0, 1, NOW())");
  Server server;
  struct Case {
    const char* name;
    std::vector<std::string> cookie;
    std::vector<std::string> urls;  // the qualifying rows
  } cases[] = {
      {"any", {}, {"https://secure.example/", "http://plain.example/", "http://a.example/", "http://b.example/",
                   "https://c.example/"}},
      {"http only", {"Cookie: ws=2"}, {"http://plain.example/", "http://a.example/", "http://b.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int draws = 100 * static_cast<int>(c.urls.size());
    std::map<std::string, int> seen;
    for (int i = 0; i < draws; ++i) {
      HttpResponse r = get("/surprise", c.cookie);
      ASSERT_EQ(r.status, 200);
      std::string url;
      for (const std::string& u : c.urls)
        if (r.body.find(u) != std::string::npos) url = u;
      ++seen[url.empty() ? "other" : url];
    }
    EXPECT_EQ(seen.count("other"), 0u) << "only qualifying rows";
    // 100 expected each: a uniform pick lands within 55..145 (beyond 4.5 standard deviations).
    for (const std::string& u : c.urls) {
      EXPECT_GE(seen[u], 55) << u;
      EXPECT_LE(seen[u], 145) << u;
    }
  }
}

// Each replica task has one deadline for connecting and the greeting and one for each
// whole answer: a replica that trickles fails its task at that deadline, and the local
// index answers. A replica relayed quickly enough still serves the search.
TEST_F(PlacesE2e, AReplicaThatTricklesFailsItsTaskAtItsDeadline) {
  // The share on the replica holds one row of the local index's harbour rows.
  adminSql("DROP TABLE IF EXISTS trickle_share; CREATE TABLE trickle_share LIKE tindex;"
           "INSERT INTO trickle_share (id, url, title, description, body, tags, enable, worksafe, http, surprise, date)"
           " VALUES (4, 'https://body.example/', 'Morning walk', 'A walk', 'We reached the harbour at dawn.', '',"
           " 1, 1, 0, 0, NOW())",
           "127.0.0.2");
  struct Case {
    const char* name;
    FakeReplica::Mode mode;
    milliseconds interval;
    const char* connectTimeout;
    const char* readTimeout;
    bool replicaAnswers;
    double atLeast, atMost;
  } cases[] = {
      {"greeting, a byte every 300 ms", FakeReplica::Mode::TrickleGreeting, milliseconds(300), "1", "30", false, 0.9, 4},
      {"answer, a byte every 300 ms", FakeReplica::Mode::TrickleAnswer, milliseconds(300), "30", "1", false, 0.9, 4},
      {"answer, a byte every 2 ms", FakeReplica::Mode::TrickleAnswer, milliseconds(2), "30", "30", true, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReplica replica("127.0.0.9", c.mode, c.interval);
    ASSERT_TRUE(replica.bound());
    Settings s{{"TARN_REPLICA_CONNECT_TIMEOUT", c.connectTimeout}, {"TARN_REPLICA_READ_TIMEOUT", c.readTimeout}};
    Server server("127.0.0.9,trickle_share,0,0\n", true);
    const auto start = steady_clock::now();
    JsonPage page = getJsonPage(jsonTarget("harbour"), {}, 30000);
    const double took = secondsSince(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(replica.accepted(), 1);
    if (c.replicaAnswers) {
      EXPECT_EQ(page.ids, Ids{"4"}) << "the id-list statement ran on the replica's ids";
    } else {
      EXPECT_GT(page.ids.size(), 1u) << "the local full-text statement ran";
      EXPECT_FALSE(server.stdoutText().empty()) << "the failed replica statement's text";
    }
    // The task closed its socket: nothing of it outlives the search.
    EXPECT_TRUE(eventually([&] { return replica.open() == 0; }, std::chrono::seconds(3)));
  }
  adminSql("DROP TABLE IF EXISTS trickle_share", "127.0.0.2");
}

// A search carries every replica task on its own thread: lines at a silent replica cost
// a socket each, not a thread, while the search waits on them, and every socket is
// closed once the connect deadline has failed them and the local index has answered.
TEST_F(PlacesE2e, LinesAtASilentReplicaCostSocketsNotThreads) {
  struct Case {
    const char* name;
    int lines;
  } cases[] = {{"one line", 1}, {"sixteen lines", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReplica replica("127.0.0.9", FakeReplica::Mode::Silent);
    ASSERT_TRUE(replica.bound());
    Settings s{{"TARN_REPLICA_CONNECT_TIMEOUT", "2"}};
    std::string list;
    for (int i = 0; i < c.lines; ++i) list += "127.0.0.9,tindex,0,0\n";
    Server server(list, true);
    ASSERT_TRUE(eventually([&] { return procEntries(server.pid(), "task") == 1; })) << "only the accept loop";
    const int idleFds = procEntries(server.pid(), "fd");
    auto pending = std::async(std::launch::async, [] { return getJsonPage(jsonTarget("harbour"), {}, 30000); });
    EXPECT_TRUE(eventually([&] { return replica.accepted() == c.lines; }, std::chrono::seconds(3)))
        << replica.accepted() << " of " << c.lines << " lines connected";
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the search waits on them";
    EXPECT_EQ(procEntries(server.pid(), "task"), 2) << "the accept loop and the searching connection alone";
    EXPECT_GE(procEntries(server.pid(), "fd"), idleFds + c.lines) << "a socket for each line";
    JsonPage page = pending.get();
    EXPECT_GT(page.ids.size(), 1u) << "the local full-text statement ran";
    EXPECT_NE(server.stdoutText().find("cannot connect: no answer within the deadline"), std::string::npos)
        << server.stdoutText();
    // The replica sockets are closed with the search.
    EXPECT_TRUE(eventually([&] { return procEntries(server.pid(), "fd") <= idleFds; }, std::chrono::seconds(3)))
        << procEntries(server.pid(), "fd") << " descriptors, " << idleFds << " before";
  }
}

}  // namespace
}  // namespace tarn::e2e
