// Faults around a running server: the local database stopped, killed or its session
// killed mid-statement or while its rows stream; templates and res.csv broken on disk;
// replicas that refuse, lack their table, never answer, answer garbage or break off
// mid-answer. After each fault the same server must give the answers it gave before,
// with its descriptors and threads back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "harness.h"

namespace fs = std::filesystem;

namespace tarn::e2e {
namespace {

using namespace std::chrono_literals;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A search that may be held for a while (a locked table, a silent replica).
HttpResponse slowGet(std::string_view target) { return rawRequest(getRequest(target), false, 60000); }

JsonPage jsonSearch(std::string_view q, int timeoutMs = 10000) { return getJsonPage(jsonTarget(q), {}, timeoutMs); }

// The statement-failure page of a search: the results template with no results and
// Page "0", the same page as a negative page number gives.
struct StatementFailurePages {
  std::string json = get("/json?q=harbour&p=-1").body;
  std::string html = get("/?q=harbour&p=-1").body;
};

void expectStatementFailurePage(const HttpResponse& r, const std::string& expected) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);
}

// The answer while the local database cannot be reached: 503, on the JSON routes as a
// JSON error object.
void expectErrorPage(const HttpResponse& r, bool json = false) {
  EXPECT_EQ(r.status, 503);
  if (json) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    EXPECT_TRUE(!ec && doc.is_object() && doc.as_object().contains("error")) << r.body;
    return;
  }
  EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html")) << r.body.substr(0, 400);
}

// ---- the golden check ------------------------------------------------------------

// The fixed requests whose answers must not change across a fault. The surprise page
// is random, so its addresses are blotted out and only its shape is compared.
struct GoldenRequest {
  const char* name;
  std::string bytes;
  bool surprise = false;
};

std::vector<GoldenRequest> goldenRequests() {
  std::string form = "agree=on";
  return {
      {"json search", getRequest("/json?q=harbour")},
      {"html search", getRequest("/?q=harbour")},
      {"json page 2", getRequest("/json?q=boat&p=2")},
      {"site and cookie", getRequest("/?q=harbour%20site:map.example", {"Cookie: ws=3"})},
      {"statement failure", getRequest("/json?q=boat&p=-1")},
      {"landing", getRequest("/")},
      {"surprise", getRequest("/surprise"), true},
      {"settings", getRequest("/settings", {"Cookie: ws=2"})},
      {"settings post",
       "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\nCookie: ws=3\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form},
  };
}

// One golden answer: status, the headers that carry meaning, and the body.
std::string goldenAnswer(const GoldenRequest& g) {
  HttpResponse r = rawRequest(g.bytes);
  std::string body = r.body;
  if (g.surprise) body = std::regex_replace(body, std::regex("https?://[a-z0-9.]+/"), "ADDRESS");
  return std::to_string(r.status) + "\n" + r.header("Content-Type") + "\n" + r.header("Set-Cookie") + "\n" + body;
}

struct Golden {
  std::vector<std::string> answers;
  int fds = -1, threads = -1;
};

// Takes the answers, then the server's open descriptors and threads once they settle
// (a connection's thread ends a moment after its answer).
Golden takeGolden(const Server& server) {
  Golden g;
  for (const auto& req : goldenRequests()) g.answers.push_back(goldenAnswer(req));
  std::this_thread::sleep_for(200ms);
  g.fds = procEntries(server.pid(), "fd");
  g.threads = procEntries(server.pid(), "task");
  return g;
}

// The same server, the same answers, and its descriptors and threads back to before.
void expectGolden(const Server& server, const Golden& before) {
  ASSERT_TRUE(processRunning(server.pid())) << "the server died: " << server.stderrText();
  auto requests = goldenRequests();
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    std::string now = goldenAnswer(requests[i]);
    EXPECT_EQ(now, before.answers[i]);
  }
  EXPECT_TRUE(eventually([&] { return procEntries(server.pid(), "fd") == before.fds; }, 5s))
      << "open descriptors: " << procEntries(server.pid(), "fd") << ", before the fault " << before.fds;
  EXPECT_TRUE(eventually([&] { return procEntries(server.pid(), "task") == before.threads; }, 5s))
      << "threads: " << procEntries(server.pid(), "task") << ", before the fault " << before.threads;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    loadFixture("ranking.sql");
    adminSql("UPDATE tindex SET surprise = 1 WHERE id IN (1, 2, 3, 7);");
  }
};

int databasePid() { return std::atoi(readFile(databaseDir() + "/mysqld.pid").c_str()); }

// ---- the local database ----------------------------------------------------------

TEST_F(Faults, DatabaseStoppedThenStartedAgain) {
  Server server;
  Golden before = takeGolden(server);
  stopDatabase();
  expectErrorPage(get("/?q=harbour"));
  expectErrorPage(get("/json?q=harbour"), true);
  expectErrorPage(get("/surprise"));
  // Pages that need no database are served all the while.
  EXPECT_EQ(htmlTitle(get("/settings").body), assetTitle("settings/settings.html"));
  EXPECT_EQ(htmlTitle(get("/").body), assetTitle("form.html"));
  startDatabase();
  expectGolden(server, before);
}

TEST_F(Faults, DatabaseKilledDuringAStatement) {
  Server server;
  Golden before = takeGolden(server);
  const StatementFailurePages failed;
  size_t printedBefore = server.stdoutText().size();
  {
    std::future<HttpResponse> json, html;  // declared first: on a failed check the lock goes first
    AdminSession lock;
    ASSERT_TRUE(lock.run("LOCK TABLES tindex WRITE"));
    json = std::async(std::launch::async, [] { return slowGet("/json?q=harbour"); });
    html = std::async(std::launch::async, [] { return slowGet("/?q=harbour"); });
    ASSERT_EQ(waitingGuestSessions(2).size(), 2u) << "the searches never waited for the lock";
    int pid = databasePid();
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the database outlived SIGKILL";
    expectStatementFailurePage(json.get(), failed.json);
    expectStatementFailurePage(html.get(), failed.html);
  }
  // Each failed statement wrote its text, after a line feed, to standard output.
  std::string printed = server.stdoutText().substr(printedBefore);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_TRUE(printed.starts_with("\n")) << printed;
  // While it is down: the error page with the client's own words.
  HttpResponse down = get("/?q=harbour");
  expectErrorPage(down);
  EXPECT_NE(down.body.find("127.0.0.1"), std::string::npos) << down.body;
  startDatabase();
  loadFixture("ranking.sql");  // a killed server may leave the table marked as crashed
  adminSql("UPDATE tindex SET surprise = 1 WHERE id IN (1, 2, 3, 7);");
  expectGolden(server, before);
}

TEST_F(Faults, KilledQueryOrConnectionOfTheSearchSession) {
  Server server;
  Golden before = takeGolden(server);
  const StatementFailurePages failed;
  for (const char* kill : {"KILL QUERY", "KILL CONNECTION"}) {
    SCOPED_TRACE(kill);
    size_t printedBefore = server.stdoutText().size();
    std::future<HttpResponse> pending;  // declared first: on a failed check the lock goes first
    AdminSession lock, killer;
    ASSERT_TRUE(lock.run("LOCK TABLES tindex WRITE"));
    pending = std::async(std::launch::async, [] { return slowGet("/json?q=harbour"); });
    std::vector<long> waiting = waitingGuestSessions();
    ASSERT_EQ(waiting.size(), 1u) << "the search never waited for the lock";
    long id = waiting.front();
    std::string error;
    ASSERT_TRUE(killer.run(std::string(kill) + " " + std::to_string(id), &error)) << error;
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the killed statement did not end the request";
    expectStatementFailurePage(pending.get(), failed.json);
    std::string printed = server.stdoutText().substr(printedBefore);
    EXPECT_TRUE(printed.starts_with("\n")) << printed;
    EXPECT_GT(printed.size(), 1u);
    lock.run("UNLOCK TABLES");
    expectGolden(server, before);
  }
}

// True while the session id is stuck sending rows that nobody reads.
bool blockedWriting(const std::string& id) {
  auto rows = adminQuery("SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = " + id);
  return !rows.empty() && rows[0][0] == "Writing to net";
}

// A search session killed while its rows stream. Twelve rows of 4 MiB are more than the
// sockets hold, so with the server stopped (SIGSTOP) the database blocks part-way through
// them; the kill lands there, and the server, let go, finds its rows cut short.
TEST_F(Faults, SearchSessionKilledWhileItsRowsStream) {
  adminSql("INSERT INTO tindex (id, url, title, description, body, tags) SELECT 1000 + seq,"
           " CONCAT('https://stream.example/', seq), 'Streamed', 'A long page',"
           " REPEAT('streamed words ', 280000), '' FROM seq_1_to_12;");
  Server server;
  const std::string failedJson = get("/json?q=streamed&p=-1").body;
  const std::string failedHtml = get("/?q=streamed&p=-1").body;
  struct Case {
    const char* kill;
    const char* target;
    const std::string& failurePage;
  } cases[] = {
      {"KILL CONNECTION", "/json?q=streamed", failedJson},
      {"KILL CONNECTION", "/?q=streamed", failedHtml},
      {"KILL QUERY", "/json?q=streamed", failedJson},
      {"KILL QUERY", "/?q=streamed", failedHtml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kill) + " " + c.target);
    size_t printedBefore = server.stdoutText().size();
    std::future<HttpResponse> pending;  // declared first: on a failed check the lock goes first
    AdminSession lock, killer;
    ASSERT_TRUE(lock.run("LOCK TABLES tindex WRITE"));
    const std::string target = c.target;
    pending = std::async(std::launch::async, [target] { return slowGet(target); });
    std::vector<long> waiting = waitingGuestSessions();
    ASSERT_EQ(waiting.size(), 1u) << "the search never waited for the lock";
    const std::string id = std::to_string(waiting.front());
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    lock.run("UNLOCK TABLES");
    ASSERT_TRUE(eventually([&] {
      if (!blockedWriting(id)) return false;
      std::this_thread::sleep_for(50ms);
      return blockedWriting(id);
    })) << "the rows never filled the sockets";
    std::string error;
    EXPECT_TRUE(killer.run(std::string(c.kill) + " " + id, &error)) << error;
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the killed statement did not end the request";
    expectStatementFailurePage(pending.get(), c.failurePage);
    std::string printed = server.stdoutText().substr(printedBefore);
    EXPECT_TRUE(printed.starts_with("\n")) << printed;
    EXPECT_GT(printed.size(), 1u);
  }
  adminSql("DELETE FROM tindex WHERE id > 1000;");
}

// ---- templates -------------------------------------------------------------------

enum class Outcome {
  kNoPage,  // the request ends without a page: 500, empty body, one dated log line
  kEmpty,   // an empty page
  kPrefix,  // the page as far as the template goes
  kStopped,  // the page as far as the render got, and one dated log line
};

TEST_F(Faults, BrokenTemplates) {
  Server server;
  Golden before = takeGolden(server);
  const std::string assets = server.workDir() + "/coreassets/";
  const std::string results = readFile(assets + "results.html");
  // Cut inside the first tag after the first value, and inside that value's action.
  const size_t firstAction = results.find("{{");
  const size_t tag = results.find('<', results.find("}}", firstAction));
  ASSERT_NE(firstAction, std::string::npos);
  ASSERT_NE(tag, std::string::npos);
  const std::string midTag = results.substr(0, tag + 4);
  const std::string midAction = results.substr(0, firstAction + 4);
  const std::string lacksAField = results.substr(0, tag) + "{{.NoSuchField}}" + results.substr(tag);
  const std::string fullPage = get("/?q=harbour").body;
  struct Case {
    const char* name;
    const char* file;
    const char* target;
    std::function<void(const std::string& path)> breakIt;
    Outcome outcome;
    std::string prefixEnd = {};
  } cases[] = {
      {"missing", "results.html", "/?q=harbour", [](const std::string& p) { fs::remove(p); }, Outcome::kNoPage},
      {"missing json", "json/results.json", "/json?q=harbour", [](const std::string& p) { fs::remove(p); },
       Outcome::kNoPage},
      {"missing settings", "settings/settings.html", "/settings", [](const std::string& p) { fs::remove(p); },
       Outcome::kNoPage},
      {"missing landing", "form.html", "/", [](const std::string& p) { fs::remove(p); }, Outcome::kNoPage},
      {"empty", "results.html", "/?q=harbour", [](const std::string& p) { writeText(p, ""); }, Outcome::kEmpty},
      {"truncated mid-tag", "results.html", "/?q=harbour", [&](const std::string& p) { writeText(p, midTag); },
       Outcome::kPrefix, midTag.substr(tag)},
      {"truncated mid-action", "results.html", "/?q=harbour", [&](const std::string& p) { writeText(p, midAction); },
       Outcome::kNoPage},
      {"a field its record lacks", "results.html", "/?q=harbour",
       [&](const std::string& p) { writeText(p, lacksAField); }, Outcome::kStopped},
      {"50 MiB", "results.html", "/?q=harbour",
       [&](const std::string& p) {
         std::string big = results;
         while (big.size() < (50u << 20)) big += big;
         writeText(p, big);
       },
       Outcome::kNoPage},
      {"a directory", "surprise.html", "/surprise",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       Outcome::kNoPage},
      {"symlink to /dev/zero", "results.html", "/?q=harbour",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       },
       Outcome::kNoPage},
      {"a FIFO without writer", "settings/settings.html", "/settings",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       Outcome::kNoPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = assets + c.file;
    const std::string original = readFile(path);
    ASSERT_FALSE(original.empty());
    c.breakIt(path);
    size_t logged = server.stderrText().size();
    TimedResponse t = timedRequest(getRequest(c.target));
    EXPECT_LT(t.ms, 1000) << "a broken template held the request";
    const HttpResponse& r = t.response;
    switch (c.outcome) {
      case Outcome::kNoPage: {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        std::string log = server.stderrText().substr(logged);
        EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << log;
        EXPECT_NE(log.find(c.file), std::string::npos) << log;
        break;
      }
      case Outcome::kEmpty:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        break;
      case Outcome::kPrefix:
        // What the template holds renders as it would in the whole page.
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.ends_with(c.prefixEnd)) << r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 200));
        EXPECT_TRUE(fullPage.starts_with(r.body)) << r.body;
        EXPECT_NE(r.body.find("harbour"), std::string::npos);
        break;
      case Outcome::kStopped: {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, fullPage.substr(0, r.body.size()));
        EXPECT_NE(r.body.find("harbour"), std::string::npos);
        std::string log = server.stderrText().substr(logged);
        EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << log;
        EXPECT_NE(log.find(c.file), std::string::npos) << log;
        EXPECT_NE(log.find("NoSuchField"), std::string::npos) << log;
        break;
      }
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    writeText(path, original);
    expectGolden(server, before);
  }
}

TEST_F(Faults, TemplateSwappedUnderLoad) {
  Server server;
  Golden before = takeGolden(server);
  const std::string path = server.workDir() + "/coreassets/results.html";
  const std::string good = readFile(path), bad = good.substr(0, good.find("{{.Query}}") + 4);
  writeText(path + ".good", good);
  writeText(path + ".bad", bad);
  const std::string goodPage = get("/?q=harbour").body, settingsPage = get("/settings").body;
  ASSERT_NE(goodPage.find("map.example"), std::string::npos);

  std::atomic<bool> stop{false};
  std::atomic<int> goodSeen{0}, noPageSeen{0}, wrong{0};
  std::mutex mu;
  std::string firstWrong;
  auto hammer = [&](int k) {
    for (int i = 0; i < 2000 && !stop; ++i) {
      bool search = (i + k) % 3 != 0;
      HttpResponse r = get(search ? "/?q=harbour" : "/settings");
      bool ok;
      if (!search) {
        ok = r.status == 200 && r.body == settingsPage;
      } else if (r.status == 200 && r.body == goodPage) {
        ok = true;
        ++goodSeen;
      } else {
        ok = r.status == 500 && r.body.empty();
        if (ok) ++noPageSeen;
      }
      if (!ok && wrong++ == 0) {
        std::lock_guard<std::mutex> l(mu);
        firstWrong = std::to_string(r.status) + " " + r.body.substr(0, 300);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(hammer, k);
  // An editor's save: the new file is renamed over the old one.
  for (int swap = 0; swap < 60; ++swap) {
    fs::copy_file(path + (swap % 2 ? ".good" : ".bad"), path + ".new", fs::copy_options::overwrite_existing);
    fs::rename(path + ".new", path);
    std::this_thread::sleep_for(25ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  writeText(path, good);
  EXPECT_EQ(wrong.load(), 0) << "first unexpected answer: " << firstWrong;
  EXPECT_GT(goodSeen.load(), 0);
  EXPECT_GT(noPageSeen.load(), 0);
  expectGolden(server, before);
}

// ---- the replica list ------------------------------------------------------------

enum class Served { kLocal, kNothing };

TEST_F(Faults, BrokenReplicaLists) {
  // A replica whose share is empty: a line that wrongly reached it finds nothing.
  adminSql("TRUNCATE TABLE tindex;", "127.0.0.2");
  Server server;
  Golden before = takeGolden(server);
  const Ids local = jsonSearch("harbour").ids;
  ASSERT_EQ(local.size(), 7u);

  std::string binary;
  for (int b = 0; b < 256; ++b)
    if (b != '\n' && b != ',') binary.push_back(static_cast<char>(b));
  std::string manyLines;
  for (int i = 0; i < 10000; ++i) manyLines += "x\n";
  std::string manyLinesOneUsable = manyLines + "127.0.0.1,tindex,1,100\n";
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    Served served;
  } cases[] = {
      {"empty", [](const std::string& p) { writeText(p, ""); }, Served::kLocal},
      {"binary, one field", [&](const std::string& p) { writeText(p, binary); }, Served::kNothing},
      {"binary, four fields", [](const std::string& p) { writeText(p, "\xff\xfe\x01,\x80\x00t,\x01,\x02\n"s); },
       Served::kLocal},
      {"NUL inside the address", [](const std::string& p) { writeText(p, "127.0.0.2\0,tindex,1,100\n"s); },
       Served::kLocal},
      {"NUL inside the table", [](const std::string& p) { writeText(p, "127.0.0.1,tindex\0x,1,100\n"s); },
       Served::kLocal},
      {"1 MiB address", [](const std::string& p) { writeText(p, std::string(1u << 20, 'a') + ",tindex,1,100\n"); },
       Served::kLocal},
      {"1 MiB line of one field", [](const std::string& p) { writeText(p, std::string(1u << 20, 'a')); },
       Served::kNothing},
      {"10 000 unusable lines", [&](const std::string& p) { writeText(p, manyLines); }, Served::kNothing},
      {"10 000 lines and a usable one", [&](const std::string& p) { writeText(p, manyLinesOneUsable); },
       Served::kLocal},
      {"the local index as its own replica", [](const std::string& p) { writeText(p, "127.0.0.1,tindex,1,100\n"); },
       Served::kLocal},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, Served::kLocal},
      {"symlink to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, Served::kLocal},
      {"a FIFO without writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Served::kLocal},
  };
  const std::string path = server.workDir() + "/res.csv";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path, ec);
    c.write(path);
    auto start = std::chrono::steady_clock::now();
    JsonPage page = jsonSearch("harbour");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(page.parsed);
    if (c.served == Served::kLocal) {
      EXPECT_EQ(page.ids, local);
      EXPECT_EQ(page.page, "2");
    } else {
      EXPECT_EQ(page.ids, Ids{});
      EXPECT_FALSE(page.findMore);
      EXPECT_EQ(page.page, "2");
    }
    fs::remove_all(path, ec);
    expectGolden(server, before);
  }

  // The list is read anew for every search.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server.writeResCsv("\n\n");
    EXPECT_EQ(jsonSearch("harbour").ids, Ids{});
    server.writeResCsv("", true);
    EXPECT_EQ(jsonSearch("harbour").ids, local);
    server.writeResCsv("127.0.0.1,tindex,1,100\n");
    EXPECT_EQ(jsonSearch("harbour").ids, local);
  }
  server.writeResCsv("", true);
  expectGolden(server, before);
}

// ---- replicas that misbehave -----------------------------------------------------

// A socket on address:port; connected (to) or listening (not to); -1 with the test
// failed when that cannot be had.
int tcpSocket(const char* address, uint16_t port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  if (listening ? ::bind(fd, a, sizeof addr) != 0 || ::listen(fd, 64) != 0 : ::connect(fd, a, sizeof addr) != 0) {
    ADD_FAILURE() << (listening ? "cannot listen on " : "cannot connect to ") << address << ":" << port << ": "
                  << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener on 127.0.0.9:3306 that accepts connections and then either keeps them
// open without a word or sends them bytes that are no database protocol.
class FakeReplica {
 public:
  enum class Mode { kSilent, kGarbageThenClose, kGarbageKeepOpen };

  explicit FakeReplica(Mode mode) : mode_(mode) {
    listener_ = tcpSocket("127.0.0.9", 3306, true);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeReplica() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closeClients();
    if (listener_ >= 0) ::close(listener_);
  }
  FakeReplica(const FakeReplica&) = delete;
  FakeReplica& operator=(const FakeReplica&) = delete;

  [[nodiscard]] int accepted() const { return accepted_; }
  // Closes the connections held open, which ends what waits on them, and every later
  // one at once (the client library tries a second connection after a lost greeting).
  void hangUp() {
    hungUp_ = true;
    closeClients();
  }

 private:
  void closeClients() {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : clients_) ::close(fd);
    clients_.clear();
  }

  void serve() {
    // Deterministic junk: no packet header a client could take for a greeting.
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251));
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      if (hungUp_) {
        ::close(fd);
        continue;
      }
      if (mode_ != Mode::kSilent) (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
      if (mode_ == Mode::kGarbageThenClose) {
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      clients_.push_back(fd);
    }
  }

  Mode mode_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, hungUp_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> clients_;
};

// A replica on 127.0.0.9:3306 that passes one connection on to the replica at 127.0.0.2
// and breaks it off after the first row of the first executed statement, as a server
// that goes away while its rows stream.
class RowCuttingReplica {
 public:
  RowCuttingReplica() {
    listener_ = tcpSocket("127.0.0.9", 3306, true);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~RowCuttingReplica() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RowCuttingReplica(const RowCuttingReplica&) = delete;
  RowCuttingReplica& operator=(const RowCuttingReplica&) = delete;

  // True once a row went through and the connection was broken off.
  [[nodiscard]] bool cut() const { return cut_; }

 private:
  // Whole protocol packets at the front of buf (3-byte length, sequence byte, payload),
  // taken off it.
  static std::vector<std::string> takePackets(std::string& buf) {
    std::vector<std::string> packets;
    for (;;) {
      if (buf.size() < 4) return packets;
      size_t len = static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                   static_cast<unsigned char>(buf[2]) << 16;
      if (buf.size() < 4 + len) return packets;
      packets.push_back(buf.substr(0, 4 + len));
      buf.erase(0, 4 + len);
    }
  }

  void serve() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    int server = tcpSocket("127.0.0.2", 3306, false);
    if (server < 0) {
      ::close(client);
      return;
    }
    std::string fromClient, fromServer;
    bool executed = false;
    while (!stop_ && !cut_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      char chunk[65536];
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[side].fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        std::string& buf = side == 0 ? fromClient : fromServer;
        buf.append(chunk, static_cast<size_t>(n));
        for (const std::string& packet : takePackets(buf)) {
          // A command opens with sequence 0; 0x17 executes a prepared statement.
          if (side == 0 && packet[3] == 0 && packet.size() > 4 && packet[4] == 0x17) executed = true;
          (void)!::send(side == 0 ? server : client, packet.data(), packet.size(), MSG_NOSIGNAL);
          // After the column count and definitions, a row of the binary protocol opens with 0x00.
          if (side == 1 && executed && packet.size() > 4 && packet[4] == 0) {
            cut_ = true;
            break;
          }
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, cut_{false};
};

int remoteGuestSessions(const std::string& address) {
  auto rows = adminQuery("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'remote_guest'", address);
  return rows.empty() ? -1 : std::atoi(rows[0][0].c_str());
}

TEST_F(Faults, ReplicasThatRefuseOrLackTheirShare) {
  loadFixture("ranking.sql", "127.0.0.2");
  // A share whose second-best row has no id: its answer breaks off after the best one.
  adminSql("DROP TABLE IF EXISTS null_id_share; CREATE TABLE null_id_share LIKE tindex;"
           " ALTER TABLE null_id_share DROP PRIMARY KEY, MODIFY id BIGINT UNSIGNED NULL;"
           " INSERT INTO null_id_share SELECT * FROM tindex; UPDATE null_id_share SET id = NULL WHERE id = 2;",
           "127.0.0.2");
  Server server;
  Golden before = takeGolden(server);
  const Ids local = jsonSearch("harbour").ids;
  // Ids that break off are no answer either: the local index serves the whole page, not
  // the ids that came through.
  struct Case {
    const char* name;
    std::string csv;
    const char* printed;  // a piece of the failure text on standard output
    bool cutRows = false;  // 127.0.0.9 passes the replica 127.0.0.2 on, cut after a row
  } cases[] = {
      {"refusing connections", "127.0.0.2,tindex,1,50\n127.0.0.9,tindex,51,100\n", "127.0.0.9"},
      {"share table missing", "127.0.0.2,tindex,1,50\n127.0.0.2,no_such_share,51,100\n", "no_such_share"},
      {"an id that cannot be read", "127.0.0.2,null_id_share,1,100\n", "NULL"},
      {"rows that break off", "127.0.0.9,tindex,1,100\n", "Lost connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t printedBefore = server.stdoutText().size();
    std::optional<RowCuttingReplica> cutting;
    if (c.cutRows) cutting.emplace();
    server.writeResCsv(c.csv);
    JsonPage page = jsonSearch("harbour");
    if (cutting) {
      EXPECT_TRUE(cutting->cut()) << "no row went through the replica";
    }
    EXPECT_EQ(page.ids, local);
    std::string printed = server.stdoutText().substr(printedBefore);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    server.writeResCsv("", true);
    EXPECT_TRUE(eventually([] { return remoteGuestSessions("127.0.0.2") == 0; }, 5s));
    expectGolden(server, before);
  }
  adminSql("DROP TABLE null_id_share;", "127.0.0.2");
}

TEST_F(Faults, SilentReplicaHoldsItsRequestUntilItsTimeOutWhileOthersAreServed) {
  loadFixture("ranking.sql", "127.0.0.2");
  Server server;
  Golden before = takeGolden(server);
  const Ids local = jsonSearch("harbour").ids;
  FakeReplica silent(FakeReplica::Mode::kSilent);
  server.writeResCsv("127.0.0.2,tindex,1,50\n127.0.0.9,tindex,51,100\n");
  auto pending = std::async(std::launch::async, [] { return jsonSearch("harbour", 60000); });
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; })) << "the replica was never asked";
  // The list goes; later searches run locally while the first one still waits.
  server.writeResCsv("", true);
  Golden during = takeGolden(server);
  EXPECT_EQ(during.answers, before.answers);
  // The replica never greets: at its time-out it counts as failed and the local search
  // serves, while the replica still holds the connection open.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the replica's time-out did not end the wait";
  silent.hangUp();
  JsonPage page = pending.get();
  EXPECT_EQ(page.ids, local);
  EXPECT_TRUE(eventually([] { return remoteGuestSessions("127.0.0.2") == 0; }, 5s));
  expectGolden(server, before);
}

TEST_F(Faults, ReplicaSendingGarbage) {
  Server server;
  Golden before = takeGolden(server);
  const Ids local = jsonSearch("harbour").ids;
  for (auto mode : {FakeReplica::Mode::kGarbageThenClose, FakeReplica::Mode::kGarbageKeepOpen}) {
    SCOPED_TRACE(mode == FakeReplica::Mode::kGarbageThenClose ? "then close" : "kept open");
    FakeReplica garbage(mode);
    server.writeResCsv("127.0.0.9,tindex,1,100\n");
    auto pending = std::async(std::launch::async, [] { return jsonSearch("harbour", 60000); });
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "garbage held the request";
    JsonPage page = pending.get();
    EXPECT_EQ(page.ids, local);
    EXPECT_GE(garbage.accepted(), 1);
    server.writeResCsv("", true);
    expectGolden(server, before);
  }
}

}  // namespace
}  // namespace tarn::e2e
