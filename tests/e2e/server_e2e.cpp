// The HTTP server over real sockets: request limits, protocol probes, redirects,
// content types, HEAD and the refusal of a second instance.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace tarn::e2e {
namespace {

// The server's limits on a request head and on a kept body.
constexpr size_t kHeaderLimit = 1u << 20;
// 10u << 20 is 10485760 bytes. The test of this limit sends one byte more, 10485761, so a change
// here has to follow the server's own limit or that test no longer sits on the edge.
constexpr size_t kBodyLimit = 10u << 20;
// The settings form keeps a body up to this long.
constexpr size_t kFormLimit = 64u << 10;

// A request sent right behind another, to see that it is never answered.
constexpr std::string_view kFollower = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One server process is shared by all tests of the suite, so a test must leave it able to serve
// the next one. Whatever a test makes it print to stderr fails the suite at teardown, where the
// report no longer tells which test caused it.
class ServerE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    // No request of these tests is a failure of the server's own.
    EXPECT_EQ(server_->stderrText(), "");
    // The stderr check has to come first, because it reads from the object deleted here.
    delete server_;
    server_ = nullptr;
  }
  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // outlive them.
  static Server* server_;
};

Server* ServerE2e::server_ = nullptr;

// Each case sends one request the server must refuse, with kFollower directly behind it. Since
// kFollower is valid by itself, a server that went on parsing after the refusal would send a
// second status line.
TEST_F(ServerE2e, ProbesGetOneRefusalAndNothingBehindThemIsAnswered) {
  // In the cases with both Content-Length: 5 and chunked, the body "0\r\n\r\n" is exactly 5 bytes,
  // so both framings end at the same place. The 400 must therefore come from the two headers
  // appearing together, not from a body that fails to fit.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "400"},
      {"target missing", "GET HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"length and chunked",
       "POST /settings HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunked and length",
       "POST /settings HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
      {"other coding and length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", "400"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400"},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "400"},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "400"},
      {"folded first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", "400"},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", "400"},
      {"bare LF after CRLF", "GET / HTTP/1.1\r\nHost: a\n\r\n", "400"},
      {"bare CR", "GET / HTTP/1.1\rHost: a\r\n\r\n", "400"},
      {"bad chunk", "POST /settings HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "400"},
      {"headers over the limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = rawExchange(c.request + std::string(kFollower));
    EXPECT_TRUE(ex.bytes.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << ex.bytes.substr(0, 200);
    // The prefix stops before the minor version, so an answer sent as HTTP/1.0 is counted too.
    EXPECT_EQ(countOf(ex.bytes, "HTTP/1."), 1u) << ex.bytes.substr(0, 400);
    EXPECT_TRUE(ex.closed);
  }
}

TEST_F(ServerE2e, HeadersJustUnderTheLimitAreServed) {
  std::string head = "GET /settings HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Big: ";
  // The 4 bytes taken off are the closing "\r\n\r\n", so head, filler and ending add up to exactly
  // kHeaderLimit, 1048576 bytes.
  std::string request = head + std::string(kHeaderLimit - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(request.size(), kHeaderLimit);
  Exchange ex = rawExchange(request);
  EXPECT_TRUE(ex.bytes.starts_with("HTTP/1.1 200 ")) << ex.bytes.substr(0, 200) << server_->stderrText();
  // One byte more is refused.
  request.insert(head.size(), "a");
  // The extra byte went into the X-Big value, so the head is still well formed and its size, now
  // 1048577, is the only reason for a refusal.
  ex = rawExchange(request);
  EXPECT_TRUE(ex.bytes.starts_with("HTTP/1.1 431 ")) << ex.bytes.substr(0, 200);
  EXPECT_TRUE(ex.closed);
}

// The third request asks for the connection to be closed, so the fourth, GET /never, must get no
// answer: five pieces are sent and three answers are expected.
TEST_F(ServerE2e, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Exchange ex = rawExchange(
      "GET /settings HTTP/1.1\r\nHost: a\r\n\r\n"
      "\r\n"  // a stray blank line between requests is skipped
      "GET /x/../settings?a=1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /settings/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: a\r\n\r\n");
  size_t first = ex.bytes.find("HTTP/1.1 200 ");
  size_t second = ex.bytes.find("HTTP/1.1 301 ");
  // Searching from first + 1 skips the opening 200, so this finds the answer to the HEAD. The 301
  // for the dotted path must lie between the two.
  size_t third = ex.bytes.find("HTTP/1.1 200 ", first + 1);
  EXPECT_EQ(first, 0u);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(second, third);
  EXPECT_EQ(countOf(ex.bytes, "HTTP/1.1 "), 3u);
  // The HEAD answer is the last thing sent: headers only.
  EXPECT_TRUE(ex.bytes.ends_with("\r\n\r\n"));
  EXPECT_TRUE(ex.closed);
}

// The cookie shows what the server read from the body: both boxes on must give ws=3, and a body
// that names neither must give ws=0. The form is 26 bytes, hence chunk size 1a in hex; split up,
// it is 9 bytes and then 11 hex, which is 17.
TEST_F(ServerE2e, BodiesReachTheSettingsFormHoweverFramed) {
  const std::string form = "worksafe=on&filterHTTPS=on";
  const std::string head = "POST /settings HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  // "agree=on&x=" is 11 bytes long, so the filler brings the body to exactly kFormLimit, 65536
  // bytes.
  const std::string exact = "agree=on&x=" + std::string(kFormLimit - 11, 'a');
  struct Case {
    const char* name;
    std::string request;
    const char* cookie;
  } cases[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + form + "\r\n0\r\n\r\n", "ws=3; Path=/"},
      {"chunks with extension and trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n9;x=y\r\nworksafe=\r\n11\r\non&filterHTTPS=on\r\n0\r\nX-T: 1\r\n\r\n",
       "ws=3; Path=/"},
      {"expect continue", head + "Expect: 100-continue\r\nContent-Length: 26\r\n\r\n" + form, "ws=3; Path=/"},
      {"exactly at the limit", head + "Content-Length: " + std::to_string(exact.size()) + "\r\n\r\n" + exact,
       "ws=0; Path=/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = rawExchange(c.request);
    std::string answer = ex.bytes;
    // An interim 100 answer is allowed but not required. It ends at its blank line, and the final
    // answer starts right after it.
    if (answer.starts_with("HTTP/1.1 100 ")) answer.erase(0, answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    // The line breaks on both sides make this match the whole header line, so an added cookie
    // attribute would fail it.
    EXPECT_NE(answer.find("\r\nSet-Cookie: " + std::string(c.cookie) + "\r\n"), std::string::npos)
        << answer.substr(0, 400);
  }
}

// The first body is 14 bytes that look like a request line, so a server that failed to skip it
// would parse it as the next request. The 301 for the last path shows that both bodies, one by
// length and one chunked, were passed over exactly.
TEST_F(ServerE2e, UnreadBodiesOfSearchRoutesKeepTheConnectionInStep) {
  Exchange ex = rawExchange(
      "POST /json HTTP/1.1\r\nHost: a\r\nContent-Length: 14\r\n\r\nGET / HTTP/1.1"
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"
      "GET /x/../a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(countOf(ex.bytes, "HTTP/1.1 "), 3u) << ex.bytes.substr(0, 300);
  EXPECT_NE(ex.bytes.find("HTTP/1.1 301 "), std::string::npos);
  EXPECT_TRUE(ex.closed);
}

TEST_F(ServerE2e, LongTargetIsServed) {
  // 200 << 10 is 204800 bytes of query, long for a target but well under kHeaderLimit.
  HttpResponse r = get("/settings?x=" + std::string(200 << 10, 'a'));
  EXPECT_EQ(r.status, 200);
}

// The cases pin down that %2e%2e counts as a parent step, that a leading double slash shrinks to
// one so Location cannot name another host, and that %5C stays escaped.
TEST_F(ServerE2e, NonCanonicalPathsRedirectWithTheQueryKept) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/x/../settings?a=1&b=%20c", "/settings?a=1&b=%20c"},
      {"/x/%2e%2e/settings", "/settings"},
      {"//evil.test/", "/evil.test/"},
      {"/%5Cevil.test/.", "/%5Cevil.test"},
      {"/json/./x?q=a", "/json/x?q=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(ServerE2e, SettingsWithAndWithoutSlashAreServedDirectly) {
  for (const char* target : {"/settings", "/settings/"}) {
    SCOPED_TRACE(target);
    HttpResponse r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Location"), "");
    // The declared length must match the bytes of the body received.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(ServerE2e, LandingPageIsSniffedAsHtml) {
  HttpResponse r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.header("Date").empty());
}

TEST_F(ServerE2e, HeadSendsTheHeadersOfGetWithoutTheBody) {
  HttpResponse full = get("/");
  ASSERT_EQ(full.status, 200);
  // With an empty page, the check below that HEAD sends no body would prove nothing.
  ASSERT_FALSE(full.body.empty());
  Exchange ex = rawExchange("HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Only once the connection has closed is it certain that no body bytes follow the headers.
  ASSERT_TRUE(ex.closed);
  EXPECT_TRUE(ex.bytes.starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(ex.bytes.ends_with("\r\n\r\n"));
  EXPECT_NE(ex.bytes.find("Content-Length: " + std::to_string(full.body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(ex.bytes.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
}

// The status code is left open here; what counts is a single answer, a closed connection and no
// reply to kFollower.
TEST_F(ServerE2e, BodyOverTheLimitIsAnsweredAndTheConnectionClosed) {
  std::string body(kBodyLimit + 1, 'a');
  Exchange ex = rawExchange("POST /settings HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + std::string(kFollower));
  EXPECT_TRUE(ex.bytes.starts_with("HTTP/1.1 ")) << ex.bytes.substr(0, 200);
  EXPECT_EQ(countOf(ex.bytes, "HTTP/1.1 "), 1u);
  EXPECT_TRUE(ex.closed);
}

TEST_F(ServerE2e, SecondInstanceExitsWithOneDatedLine) {
  // It starts in the working directory of the running server, which is what the two instances have
  // in common.
  StartFailure second = runUntilExit(server_->workDir());
  ASSERT_TRUE(second.exited) << "the second instance kept running";
  EXPECT_EQ(second.status, 1);
  // regex_match must cover the whole text and the dot does not match a newline, so a second line
  // of output fails.
  EXPECT_TRUE(std::regex_match(second.stderrText, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n)")))
      << second.stderrText;
  // The first instance still serves.
  EXPECT_EQ(get("/settings").status, 200);
}

}  // namespace
}  // namespace tarn::e2e
