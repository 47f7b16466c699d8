// The server's limits over real HTTP: the settings form bound, chunk lines and trailers
// that never end, the connection cap, a replica that never greets, the statement time
// limit of a search, and the cut of an over-long query.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tarn::e2e {
namespace {

// Streams a request head, then `endless` bytes in pieces until the server answers or
// closes; what it answered, and whether it closed.
Exchange streamEndless(const std::string& head, const std::string& piece, size_t maxBytes) {
  int fd = connectLocal();
  Exchange ex;
  if (fd < 0) return ex;
  std::string all = head;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  size_t sent = 0;
  char buf[16384];
  while (sent < maxBytes) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    sent += piece.size();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ex.closed = true;
      break;
    }
    ex.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ex;
}

class LimitsE2e : public ::testing::Test {
 protected:
  void SetUp() override { loadFixture("ranking.sql"); }
};

TEST_F(LimitsE2e, LargeOrManyFieldedFormsAre413WithTheErrorPageAndNoCookie) {
  Server server;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a body past 64 KiB", "agree=on&" + std::string(70 << 10, 'a')},
      {"1 025 fields", [] {
         std::string b = "agree=on";
         for (int i = 0; i < 1024; ++i) b += "&a";
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = postForm("/settings", c.body);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html"));
    EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
  }
  // Chunked, so the size is learnt only while reading.
  std::string chunk(32 << 10, 'a');
  std::string body;
  for (int i = 0; i < 3; ++i) body += "8000\r\n" + chunk + "\r\n";
  body += "0\r\n\r\n";
  HttpResponse r = rawRequest("POST /settings HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" + body);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
  // Within both bounds the first of repeated fields counts; 1 024 fields still pass.
  std::string many = "agree=off&agree=on";
  for (int i = 0; i < 1022; ++i) many += "&x=1";
  HttpResponse ok = postForm("/settings", many);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(htmlTitle(ok.body), assetTitle("settings/agree.html"));
}

TEST_F(LimitsE2e, ChunkLinesAndTrailersThatNeverEndAreRefusedAndClosed) {
  Server server;
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
    int status;
  } cases[] = {
      {"chunk extension", "5;ext=", std::string(8192, 'x'), 400},
      {"chunk size digits", "", std::string(8192, '0'), 400},
      {"trailer field", "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(8192, 'y'), 431},
      {"many trailer fields", "0\r\n", "X-T: 1\r\nX-T: 2\r\nX-T: 3\r\nX-T: 4\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = streamEndless(head + c.start, c.piece, size_t{64} << 20);
    EXPECT_EQ(statusOf(ex.bytes), c.status) << ex.bytes.substr(0, 80);
    EXPECT_TRUE(ex.closed);
  }
  EXPECT_EQ(get("/?q=harbour").status, 200);
}

TEST_F(LimitsE2e, PastTheConnectionCapAnIdleConnectionMakesRoomElse503) {
  Settings s{{"TARN_MAX_CONNECTIONS", "2"}};
  Server server;
  // Two idle connections fill the cap; a newcomer closes the one that waited longest.
  int idle1 = connectLocal(), idle2 = connectLocal();
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpResponse served = get("/settings");
  EXPECT_EQ(served.status, 200);
  bool closed1 = false, closed2 = false;
  (void)sendAndRead(idle1, "", closed1, 1000);
  (void)sendAndRead(idle2, "", closed2, 1000);
  EXPECT_NE(closed1, closed2) << "one idle connection makes room, the other stays";

  // Two connections busy with a head that has begun leave no room: 503 and close.
  int busy1 = connectLocal(), busy2 = connectLocal();
  ::send(busy1, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  ::send(busy2, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Exchange ex = rawExchange("GET /settings HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(statusOf(ex.bytes), 503) << ex.bytes.substr(0, 80);
  EXPECT_NE(ex.bytes.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(ex.closed);
  EXPECT_NE(server.stderrText().find("connection limit of 2 reached"), std::string::npos);
  for (int fd : {idle1, idle2, busy1, busy2}) ::close(fd);
  // Once they are gone the server serves again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(get("/settings").status, 200);
}

TEST_F(LimitsE2e, HeadAndIdleTimeOutsCloseTheConnection) {
  Settings s{{"TARN_HEAD_TIMEOUT", "0.5"}, {"TARN_IDLE_TIMEOUT", "0.5"}};
  Server server;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"idle, nothing sent", ""}, {"a head begun and never ended", "GET / HTTP/1.1\r\nHost: a\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectLocal();
    ASSERT_GE(fd, 0);
    bool closed = false;
    std::string got = sendAndRead(fd, c.bytes, closed, 5000);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    ::close(fd);
  }
}

TEST_F(LimitsE2e, AReplicaThatNeverGreetsFailsItsTaskAndTheLocalIndexAnswers) {
  FakeReplica silent("127.0.0.9", FakeReplica::Mode::Silent);
  ASSERT_TRUE(silent.bound());
  Settings s{{"TARN_REPLICA_CONNECT_TIMEOUT", "1"}, {"TARN_REPLICA_READ_TIMEOUT", "1"}};
  Server server("127.0.0.9,tindex,0,0\n", true);
  HttpResponse r = get("/?q=harbour");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("guide.example"), std::string::npos) << "the local full-text statement ran";
  EXPECT_GE(silent.accepted(), 1);
  // The task's failure text goes to standard output, as a failed replica statement does.
  EXPECT_FALSE(server.stdoutText().empty());
}

TEST_F(LimitsE2e, AReplicaListOverTheLineBoundIsUnreadableWithOneDatedLine) {
  Settings s{{"TARN_MAX_REPLICA_LINES", "3"}};
  std::string list;
  for (int i = 0; i < 4; ++i) list += "127.0.0.9,tindex,0,0\n";
  Server server(list, true);
  HttpResponse r = get("/?q=harbour");
  EXPECT_NE(r.body.find("guide.example"), std::string::npos);
  std::string err = server.stderrText();
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("res.csv lists 4 usable lines, more than 3"), std::string::npos) << err;
  EXPECT_EQ(server.stdoutText(), "") << "no replica was tried";
}

TEST_F(LimitsE2e, ASearchStoppedAtTheStatementTimeLimitSaysSoWith503) {
  Settings s{{"TARN_SEARCH_STATEMENT_TIMEOUT", "0.5"}};
  Server server;
  struct Case {
    const char* name;
    const char* target;
    const char* says;  // the sentence in the body
  } cases[] = {
      {"JSON", "/json?q=harbour", "\"error\": \"The search took too long and was stopped\""},
      {"HTML", "/?q=harbour", "The search took too long and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A writer holding the table keeps the statement waiting past its time limit.
    AdminSession writer;
    ASSERT_TRUE(writer.run("LOCK TABLES tindex WRITE"));
    HttpResponse r = get(c.target);
    writer.close();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "30");
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body.substr(0, 600);
    EXPECT_EQ(r.body.find("No results"), std::string::npos);
  }
  // Its text still goes to standard output, after a line feed, as a failed statement's does.
  EXPECT_EQ(countOf(server.stdoutText(), "\n"), 2u) << server.stdoutText();
  EXPECT_NE(server.stdoutText().find("max_statement_time"), std::string::npos) << server.stdoutText();
  // The JSON answer is still the results document, which clients parse.
  AdminSession writer;
  ASSERT_TRUE(writer.run("LOCK TABLES tindex WRITE"));
  JsonPage page = getJsonPage("/json?q=harbour");
  writer.close();
  EXPECT_TRUE(page.parsed);
  EXPECT_EQ(page.page, "0");
  EXPECT_TRUE(page.ids.empty());
}

TEST_F(LimitsE2e, OpenSearchUsesThePublicAddressWhenSet) {
  struct Case {
    const char* name;
    const char* setting;  // nullptr: unset
    const char* base;     // the address the description's templates begin with
    bool logged;          // a dated line says the setting was refused
  } cases[] = {
      {"unset: the request's host", nullptr, "http://127.0.0.1:8080", false},
      {"behind a TLS proxy", "https://search.example.org", "https://search.example.org", false},
      {"with a path, trailing slash dropped", "https://example.org/tarn/", "https://example.org/tarn", false},
      {"not an address: the request's host", "javascript:alert(1)", "http://127.0.0.1:8080", true},
      {"markup in it: the request's host", "https://a.example/\"><x>", "http://127.0.0.1:8080", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Settings> s;
    if (c.setting) s.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"TARN_PUBLIC_URL", c.setting}});
    Server server;
    // Forwarded headers are never trusted.
    HttpResponse r = get("/opensearch.xml", {"X-Forwarded-Proto: https",
                                             "X-Forwarded-Host: evil.example"});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("template=\"") + c.base + "/?q={searchTerms}\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string("template=\"") + c.base + "/opensearch.xml\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("evil.example"), std::string::npos);
    EXPECT_EQ(server.stderrText().find("TARN_PUBLIC_URL") != std::string::npos, c.logged) << server.stderrText();
  }
}

TEST_F(LimitsE2e, AnOverLongQueryIsCutAndThePageSaysSo) {
  Settings s{{"TARN_MAX_QUERY_WORDS", "3"}};
  Server server;
  struct Case {
    const char* name;
    const char* target;
    bool cut;
    const char* query;  // the query the page shows
  } cases[] = {
      {"within the bound", "/json?q=harbour+guide+map", false, "harbour guide map"},
      {"one word too many", "/json?q=harbour+guide+map+zzzz", true, "harbour guide map"},
      {"nine prefixes", "/json?q=a*b*c*d*e*f*g*h*i*", true, "a*b*c*d*e*f*g*h*i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("\"queryCut\": ") + (c.cut ? "true" : "false")), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string("\"query\": \"") + c.query + "\""), std::string::npos) << r.body;
  }
  HttpResponse html = get("/?q=harbour+guide+map+zzzz");
  EXPECT_NE(html.body.find("id=\"query-cut\""), std::string::npos);
  // Words past the bound are not searched: "zzzz" matches nothing, yet results come.
  EXPECT_NE(html.body.find("guide.example"), std::string::npos);
  EXPECT_EQ(get("/?q=harbour").body.find("id=\"query-cut\""), std::string::npos);
}

}  // namespace
}  // namespace tarn::e2e
