// The framing of request bodies: bodies fed to the parser in pieces, the kept-body bound
// of a form, and which endless chunked section a full buffer holds.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request_parser.h"

namespace tarn {
namespace {

// Parses head, then feeds body in pieces of `piece` bytes as a connection would.
struct Fed {
  BodyProgress progress = BodyProgress::kNeedMore;
  Request r;
  size_t pending = 0;  // bytes left in the buffer, unparsed
};

Fed feed(const std::string& head, const std::string& body, bool keep, size_t piece) {
  Fed f;
  RequestParser parser(f.r);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(checkHead(parser, f.r), HeadVerdict::kServe);
  BodyPlan plan = planBody(parser, keep, f.r);
  if (plan != BodyPlan::kRead) {
    f.progress = BodyProgress::kBodyTooLarge;
    return f;
  }
  std::string buffer;
  for (size_t at = 0; at < body.size() || !buffer.empty();) {
    size_t n = std::min(piece, body.size() - at);
    buffer.append(body, at, n);
    at += n;
    size_t taken = 0;
    f.progress = feedBody(parser, buffer, taken);
    buffer.erase(0, taken);
    if (f.progress != BodyProgress::kNeedMore || (n == 0 && taken == 0)) break;
  }
  f.pending = buffer.size();
  return f;
}

const std::string kChunked = "POST /settings HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(FeedBody, BodiesArriveWholeHoweverCut) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string kept;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", "agree=on&x=", "agree=on&x="},
      {"chunks with extensions and a trailer", kChunked, "5;a=b\r\nagree\r\n3\r\n=on\r\n0\r\nX-T: 1\r\n\r\n",
       "agree=on"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Fed f = feed(c.head, c.body, true, piece);
      EXPECT_EQ(f.progress, BodyProgress::kDone);
      EXPECT_EQ(f.r.body, c.kept);
      EXPECT_EQ(f.pending, 0u);
      EXPECT_FALSE(f.r.bodyTooLarge);
    }
  }
}

TEST(FeedBody, AKeptBodyPastTheFormBoundIsDroppedAndMarked) {
  std::string big(kMaxKeptBodyBytes + 1, 'a');
  std::string chunk = "10001\r\n" + big + "\r\n0\r\n\r\n";
  Fed chunked = feed(kChunked, chunk, true, 4096);
  EXPECT_EQ(chunked.progress, BodyProgress::kDone);
  EXPECT_TRUE(chunked.r.bodyTooLarge);
  EXPECT_EQ(chunked.r.body, "");
  // A declared length past the bound is not read at all.
  Fed declared = feed("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", big, true, 4096);
  EXPECT_EQ(declared.progress, BodyProgress::kBodyTooLarge);
  EXPECT_TRUE(declared.r.bodyTooLarge);
  // A route that discards bodies counts them but keeps none, up to the body limit.
  Fed discarded = feed("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", big, false, 4096);
  EXPECT_EQ(discarded.progress, BodyProgress::kDone);
  EXPECT_EQ(discarded.r.body, "");
  EXPECT_FALSE(discarded.r.bodyTooLarge);
}

TEST(FeedBody, AnEndlessChunkLineOrTrailerStaysUnparsed) {
  struct Case {
    const char* name;
    std::string body;
    bool trailer;
  } cases[] = {
      {"chunk extension", "5;x=" + std::string(100000, 'x'), false},
      {"chunk size", std::string(100000, '1'), false},
      {"extension of the last chunk", "0;x=" + std::string(100000, 'x'), false},
      {"trailer field", "0\r\nX-T: " + std::string(100000, 'y'), true},
      {"trailer after a chunk", "3\r\nabc\r\n0\r\nX-T: " + std::string(100000, 'y'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f = feed(kChunked, c.body, false, 8192);
    EXPECT_EQ(f.progress, BodyProgress::kNeedMore);
    // The parser holds on to the whole unfinished section: the buffer bound must stop it.
    EXPECT_GT(f.pending, 90000u);
    std::string rest = c.body.substr(c.body.size() - f.pending);
    EXPECT_EQ(pendingIsTrailer(rest), c.trailer);
  }
}

// One request is for one host: a second Host header, in any case, is refused.
TEST(CheckHead, MoreThanOneHostIsRefused) {
  struct Case {
    const char* name;
    std::string head;
    HeadVerdict verdict;
  } cases[] = {
      {"one", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadVerdict::kServe},
      {"none", "GET / HTTP/1.0\r\n\r\n", HeadVerdict::kServe},
      {"two", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadVerdict::kBadRequest},
      {"two alike", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadVerdict::kBadRequest},
      {"other case", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhOST: b\r\n\r\n", HeadVerdict::kBadRequest},
      {"empty second", "GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", HeadVerdict::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    RequestParser parser(r);
    boost::system::error_code ec;
    (void)parser.put(boost::asio::buffer(c.head), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(checkHead(parser, r), c.verdict);
  }
}

}  // namespace
}  // namespace tarn
