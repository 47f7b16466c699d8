// Operating the server: the listen and database settings, the graceful stop on SIGTERM
// and SIGINT, the access log and its reopen on SIGHUP, and the metrics listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace tarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A search that keeps its connection (no "Connection: close"), so that closing it after
// the answer is the server's own choice.
constexpr std::string_view kKeptSearch = "GET /json?q=harbour HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A scratch directory of the test's own, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the generated name over the X's in place, so the template has to be a
    // writable array; path_ then keeps its own copy of the result.
    char tmpl[] = "/tmp/tarn-ops-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
  // is ignored. Being a destructor, it also runs when an ASSERT leaves the test early.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Operating : public ::testing::Test {
 protected:
  // Runs before every test, so one that empties tindex, as DatabaseSettingsChooseTheLocalIndex
  // does, takes no rows from the next.
  void SetUp() override { loadFixture("ranking.sql"); }
};

// ---- listen and database settings -----------------------------------------------

TEST_F(Operating, ListenSettingMovesThePublicAddress) {
  struct Case {
    // The address is given twice because the two spellings differ for IPv6: the setting needs
    // brackets, "[::1]:8082", while the connecting side takes the bare "::1" and the port apart.
    std::string setting, host;
    unsigned short port;
  } cases[] = {{"127.0.0.2:8081", "127.0.0.2", 8081}, {"[::1]:8082", "::1", 8082}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Server server(ServerOptions{{{"TARN_LISTEN", c.setting}}, c.host, c.port});
    HttpResponse r = rawRequestTo(c.host, c.port, getRequest("/settings"));
    EXPECT_EQ(r.status, 200);
    // Here -1 is the wanted result: TARN_LISTEN must replace the default address, not add a second
    // one. The close below only matters when the check has already failed.
    int fd = connectLocal(1000);
    EXPECT_EQ(fd, -1) << "the default address still listens";
    if (fd >= 0) ::close(fd);
    // A second instance on the same address still fails with its one dated line.
    StartFailure second = runUntilExit(server.workDir(), {{"TARN_LISTEN", c.setting}});
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    // regex_match has to cover the whole of stderr and "." does not match a line end, so a second
    // line or a missing final newline fails as well.
    EXPECT_TRUE(std::regex_match(second.stderrText,
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot listen on .*bind: .+\n)")))
        << second.stderrText;
  }
}

TEST_F(Operating, DatabaseSettingsChooseTheLocalIndex) {
  // The second server holds the index, the first an empty one: which one a search reads
  // shows in its results.
  loadFixture("ranking.sql", "127.0.0.2");
  adminSql("TRUNCATE TABLE tindex;");
  const std::string socket = databaseDir("127.0.0.1") + "/mysqld.sock";
  struct Case {
    const char* name;
    ServerSettings settings;
    int status;
    // Only looked at when status is 200; a 503 case is judged by errorText instead.
    bool results;
    const char* errorText;  // in the error page when status is not 200
  } cases[] = {
      {"defaults", {}, 200, false, ""},
      {"host", {{"TARN_DB_HOST", "127.0.0.2"}}, 200, true, ""},
      {"host and port", {{"TARN_DB_HOST", "127.0.0.2"}, {"TARN_DB_PORT", "3306"}}, 200, true, ""},
      // The socket file wins over host and port.
      {"socket", {{"TARN_DB_HOST", "127.0.0.2"}, {"TARN_DB_SOCKET", socket}}, 200, false, ""},
      {"port nobody listens on", {{"TARN_DB_PORT", "3307"}}, 503, false, "127.0.0.1"},
      {"socket that is not there", {{"TARN_DB_SOCKET", "/nonexistent/mysqld.sock"}}, 503, false, "/nonexistent/mysqld.sock"},
      {"database name", {{"TARN_DB_HOST", "127.0.0.2"}, {"TARN_DB_NAME", "elsewhere"}}, 503, false, "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(ServerOptions{c.settings});
    HttpResponse r = get("/json?q=harbour");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status == 200) {
      JsonPage page = getJsonPage("/json?q=harbour");
      EXPECT_EQ(!page.ids.empty(), c.results);
    } else {
      EXPECT_NE(r.body.find(c.errorText), std::string::npos) << r.body.substr(0, 300);
    }
  }
  // The fixture's SetUp reloads only the default database, so the second one is emptied here; a
  // test that needs rows in it loads them itself, as MetricsCountersMoveWithTheRequestsSent does.
  adminSql("TRUNCATE TABLE tindex;", "127.0.0.2");
}

TEST_F(Operating, InvalidSettingsStopTheStartWithOneLineNamingThem) {
  ScratchDir dir;
  Server first;  // holds 127.0.0.1:8080, where no metrics listener may go
  struct Case {
    ServerSettings settings;
    std::string named;
  } cases[] = {
      {{{"TARN_LISTEN", "8080"}}, "TARN_LISTEN"},
      {{{"TARN_LISTEN", "localhost:8081"}}, "TARN_LISTEN"},
      {{{"TARN_DB_PORT", "70000"}}, "TARN_DB_PORT"},
      {{{"TARN_DB_NAME", ""}}, "TARN_DB_NAME"},
      {{{"TARN_STOP_TIMEOUT", "soon"}}, "TARN_STOP_TIMEOUT"},
      {{{"TARN_ACCESS_LOG_QUERY", "yes"}}, "TARN_ACCESS_LOG_QUERY"},
      {{{"TARN_METRICS_LISTEN", "127.0.0.1"}}, "TARN_METRICS_LISTEN"},
      {{{"TARN_LISTEN", "127.0.0.2:8081"}, {"TARN_ACCESS_LOG", dir.path() + "/missing/access.log"}},
       "missing/access.log"},
      {{{"TARN_LISTEN", "127.0.0.2:8081"}, {"TARN_METRICS_LISTEN", "127.0.0.1:8080"}}, "metrics: cannot listen on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    StartFailure start = runUntilExit(dir.path(), c.settings);
    EXPECT_TRUE(start.exited);
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(std::regex_match(start.stderrText, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n)")))
        << start.stderrText;
    // The regex above only proves that there is one dated line; this ties the line to the setting
    // or path at fault.
    EXPECT_NE(start.stderrText.find(c.named), std::string::npos) << start.stderrText;
  }
  // The failed starts, one of which aimed its metrics listener at this very address, must leave
  // the running server answering.
  EXPECT_EQ(get("/settings").status, 200);
}

// ---- the graceful stop ------------------------------------------------------------

// A search started while the index is locked, so that it stays in flight.
struct SearchInFlight {
  AdminSession lock;
  // A future from std::async blocks in its destructor until the task has ended, and members are
  // destroyed in reverse order, so this one goes before lock. Without the explicit close in the
  // destructor body, it would wait for a search that is itself waiting for the table lock.
  std::future<HttpResponse> answer;

  SearchInFlight() {
    // The write lock makes every other session's read of tindex wait until this session unlocks or
    // closes. EXPECT is used because a fatal ASSERT cannot be used in a constructor.
    EXPECT_TRUE(lock.run("LOCK TABLES tindex WRITE"));
    answer = std::async(std::launch::async, [] { return rawRequest(kKeptSearch, false, 60000); });
    // Returns only once a guest session is seen waiting in the database. Tests that signal the
    // server right after construction rely on this: without it the signal could arrive before the
    // search had begun.
    EXPECT_EQ(waitingGuestSessions(1).size(), 1u) << "the search never waited for the lock";
  }
  ~SearchInFlight() { lock.close(); }  // the lock goes before the future is waited for
};

TEST_F(Operating, StopSignalLetsTheSearchInFlightFinishThenExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Declared before the server and so destroyed after it: the directory with the access log
    // outlives the process that writes to it. A fresh directory for each signal also starts the
    // line count below at zero.
    ScratchDir dir;
    const std::string log = dir.path() + "/access.log";
    Server server(ServerOptions{{{"TARN_ACCESS_LOG", log}}});
    // An idle keep-alive connection, its first answer read.
    int idle = connectLocal();
    ASSERT_GE(idle, 0);
    const std::string kept = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(idle, kept.data(), kept.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kept.size()));
    // The first answer must be read to its end. Bytes left unread would make the recv below return
    // more than 0 and hide whether the connection was closed.
    ASSERT_EQ(readResponse(idle).status, 200);

    SearchInFlight search;
    server.signal(sig);
    // Idle connections close, no new one is taken, and the search still waits.
    char buf[4096];
    // recv returns 0 only when the peer has closed the connection in an orderly way; a reset would
    // give -1 and fail.
    EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0) << "the idle connection was not closed";
    ::close(idle);
    // The signal is handled asynchronously, so a connection may still be accepted for a moment;
    // each attempt that succeeds is closed again before the next try.
    EXPECT_TRUE(eventually([] {
      int fd = connectLocal(500);
      if (fd >= 0) ::close(fd);
      return fd < 0;
    })) << "the server still accepts";
    // The pause gives a server that does not wait time to exit or to drop the search. After it the
    // process must still run and the future must still be unready.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processRunning(server.pid()));
    EXPECT_EQ(search.answer.wait_for(0s), std::future_status::timeout);

    // Only now can the search finish. Everything checked before this line describes the server
    // while it waits; everything after it describes the end of the stop.
    search.lock.run("UNLOCK TABLES");
    HttpResponse r = search.answer.get();
    EXPECT_EQ(r.status, 200);
    // kKeptSearch did not ask for the connection to be closed, so this header is the stopping
    // server telling the client not to reuse it.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_NE(r.body.find("\"harbour\""), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(server.waitExit(10s), 0);
    // A stop that finishes within its time prints nothing, unlike the one in
    // StopTimeOutEndsTheWaitWithOneLine.
    EXPECT_EQ(server.stderrText(), "");
    // Nothing is lost: both requests are in the access log.
    std::string lines = readFile(log);
    // The log is read after the process has exited, so no polling is needed: the two lines are the
    // idle connection's /settings and the search.
    EXPECT_EQ(countOf(lines, "\n"), 2u) << lines;
    EXPECT_NE(lines.find("\"GET /json?q=harbour HTTP/1.1\" 200 "), std::string::npos) << lines;
  }
}

TEST_F(Operating, ARequestSentJustBeforeTheStopIsAnswered) {
  // The request reaches the server's socket before the signal; whether its connection
  // still counts as idle then or not, it is answered, and the process exits 0.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Server server;
    int fd = connectLocal();
    ASSERT_GE(fd, 0);
    const std::string kept = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, kept.data(), kept.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kept.size()));
    ASSERT_EQ(readResponse(fd).status, 200);
    // The result depends on timing, hence ten rounds: the five odd ones pause first, the five even
    // ones send the second request straight after the first answer.
    if (round % 2) std::this_thread::sleep_for(50ms);  // idle for certain, or maybe not yet
    ASSERT_EQ(::send(fd, kept.data(), kept.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kept.size()));
    server.signal(SIGTERM);
    HttpResponse answer = readResponse(fd);
    ::close(fd);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(server.waitExit(10s), 0);
  }
}

TEST_F(Operating, StopTimeOutEndsTheWaitWithOneLine) {
  // The table lock is held to the end of the test, so the search cannot finish and only this
  // one-second limit can end the process.
  Server server(ServerOptions{{{"TARN_STOP_TIMEOUT", "1"}}});
  SearchInFlight search;
  // steady_clock is not moved by changes to the system time, which would distort the measured
  // wait.
  auto sent = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(10s), 0);
  auto took = std::chrono::steady_clock::now() - sent;
  // The lower bound, a little under the one second set, shows that the server did wait for the
  // search; the upper bound shows that it gave up without the lock being released.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // The count is 1 because the blocked search holds the only connection open at that moment.
  EXPECT_TRUE(std::regex_match(server.stderrText(),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping with 1 connection.*\n)")))
      << server.stderrText();
}

TEST_F(Operating, SecondStopSignalStopsAtOnce) {
  // With a limit of 60 seconds, an exit within the 3 seconds allowed below cannot come from the
  // timeout, only from the second signal.
  Server server(ServerOptions{{{"TARN_STOP_TIMEOUT", "60"}}});
  SearchInFlight search;
  server.signal(SIGTERM);
  // Ordinary signals are not queued: a second SIGTERM sent while the first is still pending would
  // merge with it. The pause lets the first be delivered, and the next check shows that it alone
  // did not end the process.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processRunning(server.pid()));
  server.signal(SIGTERM);
  // The forced stop exits with 1, whereas running into the timeout still exits with 0.
  EXPECT_EQ(server.waitExit(3s), 1);
  EXPECT_NE(server.stderrText().find("second stop signal"), std::string::npos) << server.stderrText();
}

// ---- the access log ---------------------------------------------------------------

// One access log line split into its fields; empty when it is not one.
std::vector<std::string> logFields(const std::string& line) {
  // Nine groups: address, time, request, status, bytes, referer, agent and two closing numbers, of
  // which the last is the count of results. The quoted fields accept a backslash pair, so an
  // escaped quote such as a\"b stays inside its field. Static, so that the pattern is compiled
  // once.
  static const std::regex kLine(
      R"re(^(\S+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" (\d+) (\d+|-)$)re");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return {};
  // m[0] is the whole line, so skipping it makes group 1 index 0; callers check for a size of 9
  // before indexing.
  return std::vector<std::string>(m.begin() + 1, m.end());
}

// The final newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives none.
// The waits on the access log count on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(Operating, AccessLogHasOneCombinedLinePerRequestAndNoCookieOrBody) {
  for (bool withQuery : {true, false}) {
    SCOPED_TRACE(withQuery ? "with query" : "TARN_ACCESS_LOG_QUERY=0");
    ScratchDir dir;
    const std::string log = dir.path() + "/access.log";
    ServerSettings settings{{"TARN_ACCESS_LOG", log}};
    // In the first pass the setting is left out altogether, so that pass also checks that logging
    // the query is the default.
    if (!withQuery) settings.emplace_back("TARN_ACCESS_LOG_QUERY", "0");
    Server server(ServerOptions{settings});
    HttpResponse search =
        get("/json?q=harbour", {"Cookie: ws=cookie-secret", "Referer: http://127.0.0.1/a\"b", "User-Agent: probe/1.0"});
    // Counts the results in the JSON text itself, to be compared with the last field of the log
    // line.
    const size_t rows = countOf(search.body, "{\"id\": ");
    HttpResponse form = postForm("/settings", "worksafe=on&note=body-secret");
    HttpResponse head = rawRequest("HEAD /settings HTTP/1.0\r\n\r\n", true);
    // A line may reach the file after the client has its answer, so the count is polled. The
    // requests went out one after another, each answered before the next, which fixes the order of
    // the three lines.
    ASSERT_TRUE(eventually([&] { return lines(readFile(log)).size() == 3; })) << readFile(log);
    const std::string text = readFile(log);
    EXPECT_EQ(text.find("cookie-secret"), std::string::npos);
    EXPECT_EQ(text.find("body-secret"), std::string::npos);
    std::vector<std::string> got = lines(text);
    // The expected fields as they stand in the file. The Referer's quote is escaped, so the C++
    // literal a\\\"b is a\"b in the log. The HEAD request logs "-" for its bytes rather than a
    // number, and pages that are not searches log "-" for rows.
    struct Want {
      std::string request, status, bytes, referer, agent, rows;
    } wants[] = {
        {withQuery ? "GET /json?q=harbour HTTP/1.1" : "GET /json HTTP/1.1", "200", std::to_string(search.body.size()),
         "http://127.0.0.1/a\\\"b", "probe/1.0", std::to_string(rows)},
        {"POST /settings HTTP/1.1", std::to_string(form.status), std::to_string(form.body.size()), "-", "-", "-"},
        {"HEAD /settings HTTP/1.0", std::to_string(head.status), "-", "-", "-", "-"},
    };
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(got[i]);
      std::vector<std::string> f = logFields(got[i]);
      ASSERT_EQ(f.size(), 9u);
      EXPECT_EQ(f[0], "127.0.0.1");
      EXPECT_EQ(f[2], wants[i].request);
      EXPECT_EQ(f[3], wants[i].status);
      EXPECT_EQ(f[4], wants[i].bytes);
      EXPECT_EQ(f[5], wants[i].referer);
      EXPECT_EQ(f[6], wants[i].agent);
      EXPECT_GT(std::stoull(f[7]), 0u);
      EXPECT_EQ(f[8], wants[i].rows);
    }
    // Without results the rows field would be compared with "0", which would say little about the
    // counting.
    EXPECT_GT(rows, 0u);
  }
}

TEST_F(Operating, SighupReopensTheAccessLogAfterARename) {
  ScratchDir dir;
  const std::string log = dir.path() + "/access.log";
  Server server(ServerOptions{{{"TARN_ACCESS_LOG", log}}});
  EXPECT_EQ(get("/settings?before").status, 200);
  ASSERT_TRUE(eventually([&] { return lines(readFile(log)).size() == 1; }));
  // A rename changes the name, not the open file, so the server's descriptor goes on writing to
  // access.log.1.
  fs::rename(log, log + ".1");
  EXPECT_EQ(get("/settings?between").status, 200);  // still the renamed file, until told
  ASSERT_TRUE(eventually([&] { return lines(readFile(log + ".1")).size() == 2; }));
  server.signal(SIGHUP);
  // Waiting for the new file matters: the signal is handled asynchronously, and a request sent too
  // early could still be logged to the renamed file. No request is sent in between, so the signal
  // alone has to create the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(log); })) << "SIGHUP did not reopen the path";
  EXPECT_EQ(get("/settings?after").status, 200);
  ASSERT_TRUE(eventually([&] { return lines(readFile(log)).size() == 1; }));
  EXPECT_NE(readFile(log).find("/settings?after"), std::string::npos);
  // Still the "before" and "between" lines only: nothing was written to the old file after the
  // reopen.
  EXPECT_EQ(lines(readFile(log + ".1")).size(), 2u);
  EXPECT_TRUE(processRunning(server.pid()));
  EXPECT_EQ(server.stderrText(), "");
}

// ---- the metrics ------------------------------------------------------------------

constexpr unsigned short kMetricsPort = 9181;

// The samples of a scrape by "name{labels}"; the test fails when the answer is not one.
std::map<std::string, double> scrape() {
  HttpResponse r = rawRequestTo("127.0.0.1", kMetricsPort, getRequest("/metrics"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> samples;
  for (const std::string& line : lines(r.body)) {
    // Lines that begin with "#" are the help and type comments of the Prometheus text format, not
    // samples.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label would stay in the name:
    // "tarn_searches_waiting 1" gives that name and 1.
    size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    // EXPECT records the failure but does not leave the loop, so a line without a space has to be
    // skipped by hand.
    if (sp == std::string::npos) continue;
    samples[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  EXPECT_FALSE(samples.empty()) << r.body.substr(0, 300);
  return samples;
}

TEST_F(Operating, MetricsCountersMoveWithTheRequestsSent) {
  loadFixture("ranking.sql", "127.0.0.2");
  Server server(ServerOptions{{{"TARN_METRICS_LISTEN", "127.0.0.1:9181"}}});
  // One replica with the index, one that is not there.
  server.writeResCsv("127.0.0.2,tindex,1,100\n127.0.0.9,tindex,101,200\n");
  // Counters are compared as differences between two scrapes, so their values at the start do not
  // matter.
  auto before = scrape();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/settings").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(getJsonPage("/json?q=harbour").status, 200);
  // An unknown method is served like an ordinary request for "/", whereas the unknown HTTP version
  // below is refused and counted under the route "refused".
  EXPECT_EQ(rawRequest("BREW / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  EXPECT_EQ(rawRequest("GET / HTTP/9.9\r\n\r\n").status, 400);
  auto after = scrape();
  // Seven requests were sent, but the duration count moves by 6 (3 + 2 + 1): the refused one is
  // not timed, and neither are the scrapes. Two searches over two replicas make four tasks, two of
  // which bring ids and two of which fail.
  struct Case {
    std::string sample;
    double moved;
  } cases[] = {
      {R"(tarn_http_requests_total{route="/settings",status="200"})", 3},
      {R"(tarn_http_requests_total{route="/json",status="200"})", 2},
      {R"(tarn_http_requests_total{route="/",status="200"})", 1},
      {R"(tarn_http_requests_total{route="refused",status="400"})", 1},
      {"tarn_http_request_duration_seconds_count", 6},
      {R"(tarn_http_request_duration_seconds_bucket{le="+Inf"})", 6},
      {"tarn_search_statement_duration_seconds_count", 2},
      {R"(tarn_replica_tasks_total{outcome="ids"})", 2},
      {R"(tarn_replica_tasks_total{outcome="failed"})", 2},
      {"tarn_searches_turned_away_total", 0},
      {"tarn_access_log_dropped_lines_total", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // Indexing a missing sample would create it as 0, and 0 - 0 would satisfy the cases that
    // expect no movement; hence the check that it exists.
    ASSERT_TRUE(after.count(c.sample));
    EXPECT_EQ(after[c.sample] - before[c.sample], c.moved);
  }
  EXPECT_GT(after["tarn_http_request_duration_seconds_sum"], before["tarn_http_request_duration_seconds_sum"]);
  // Each of the six pages used its template once, from the cache or read anew (the
  // copies are too fresh to be trusted from the cache at first).
  auto used = [](auto& m) { return m["tarn_template_cache_hits_total"] + m["tarn_template_cache_loads_total"]; };
  EXPECT_EQ(used(after) - used(before), 6);
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(get("/settings").status, 200);
  EXPECT_EQ(get("/settings").status, 200);
  auto settled = scrape();
  // Of the two requests after the pause exactly one is a cache hit; the other still loads its
  // template.
  EXPECT_EQ(settled["tarn_template_cache_hits_total"] - after["tarn_template_cache_hits_total"], 1);
  // Polled because connections may close a little after their answers. Zero can only be reached
  // because the scrape's own connection to the metrics port is not counted.
  EXPECT_TRUE(eventually([] { return scrape()["tarn_open_connections"] == 0; }));
  // The public port knows no metrics, and the metrics listener nothing else.
  EXPECT_EQ(get("/metrics").body.find("tarn_http_requests_total"), std::string::npos);
  EXPECT_EQ(rawRequestTo("127.0.0.1", kMetricsPort, getRequest("/")).status, 404);
  EXPECT_EQ(rawRequestTo("127.0.0.1", kMetricsPort, postRequest("/metrics", "")).status, 405);
  adminSql("TRUNCATE TABLE tindex;", "127.0.0.2");
}

TEST_F(Operating, MetricsShowSearchesRunningWaitingAndTurnedAway) {
  Server server(ServerOptions{
      {{"TARN_METRICS_LISTEN", "127.0.0.1:9181"}, {"TARN_MAX_SEARCHES", "1"}, {"TARN_SEARCH_QUEUE", "1"}}});
  // Declared outside the block so that it is destroyed after running. Inside it, an early exit
  // would make this future wait for a search that is queued behind the still locked one.
  std::future<HttpResponse> waiting;
  {
    SearchInFlight running;
    waiting = std::async(std::launch::async, [] { return rawRequest(getRequest("/json?q=harbour"), false, 60000); });
    // The queue's single place must be seen taken before the next request goes out; otherwise that
    // request could take the place itself and wait instead of being turned away.
    EXPECT_TRUE(eventually([] { return scrape()["tarn_searches_waiting"] == 1; }));
    HttpResponse turned = get("/json?q=harbour");
    EXPECT_EQ(turned.status, 503);
    auto full = scrape();
    EXPECT_EQ(full["tarn_searches_running"], 1);
    EXPECT_EQ(full["tarn_searches_waiting"], 1);
    EXPECT_EQ(full["tarn_searches_turned_away_total"], 1);
    // The running and the waiting search hold a connection each; the one just turned away may not
    // be closed yet, so this is a lower bound.
    EXPECT_GE(full["tarn_open_connections"], 2);
    // Releasing the table ends the first search, which frees the only slot for the waiting one;
    // its 200 is checked after the block.
    running.lock.run("UNLOCK TABLES");
    EXPECT_EQ(running.answer.get().status, 200);
  }
  EXPECT_EQ(waiting.get().status, 200);
  auto done = scrape();
  EXPECT_EQ(done["tarn_searches_running"], 0);
  EXPECT_EQ(done["tarn_searches_waiting"], 0);
}

}  // namespace
}  // namespace tarn::e2e
