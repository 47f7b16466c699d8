/*
 * Exercises the life of one HTTP answer: status and headers stay open to change until the first
 * non-empty body write, which freezes them for good. Failing ends the answer in one of two ways, a
 * bare 500 when no body byte has gone out, or the partial body under its first status when one
 * has. Every test drives a fresh writer and then reads back what it holds.
 */
#include "http/response.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseWriter, StatusIs200UntilSetAndTheFirstOneWins) {
  ResponseWriter w;
  EXPECT_EQ(w.status(), 200);
  w.writeHeader(303);
  w.writeHeader(500);
  EXPECT_EQ(w.status(), 303);
}

TEST(ResponseWriter, FirstBodyByteFixesStatusAndHeaders) {
  ResponseWriter w;
  w.setHeader("Content-Type", "text/plain");
  w.write("");  // an empty write does not begin the body
  w.setHeader("X-A", "1");
  w.write("ab");
  w.write("cd");
  w.writeHeader(404);
  w.setHeader("X-B", "2");
  w.addHeader("Set-Cookie", "a=1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.bodyStarted());
  EXPECT_EQ(w.body(), "abcd");
  EXPECT_EQ(w.headers(), (Headers{{"Content-Type", "text/plain"}, {"X-A", "1"}}));
}

TEST(ResponseWriter, SetHeaderReplacesEveryCaseOfTheNameAddHeaderAppends) {
  ResponseWriter w;
  w.addHeader("Set-Cookie", "a=1");
  w.addHeader("set-cookie", "b=2");
  w.setHeader("Location", "/x");
  EXPECT_EQ(w.headerValue("SET-COOKIE"), "a=1");
  // Both cookies go, whatever their case, and the new one lands at the end, so Location now comes
  // first.
  w.setHeader("SET-cookie", "c=3");
  EXPECT_EQ(w.headers(), (Headers{{"Location", "/x"}, {"SET-cookie", "c=3"}}));
  EXPECT_EQ(w.headerValue("location"), "/x");
  // A name must match in full: neither a prefix nor an empty name finds Location.
  EXPECT_EQ(w.headerValue("Locatio"), "");
  EXPECT_EQ(w.headerValue(""), "");
}

TEST(ResponseWriter, FailBeforeTheBodyAnswers500WithNothingSet) {
  ResponseWriter w;
  w.setHeader("Location", "/x");
  w.writeHeader(303);
  w.fail();
  w.write("late");
  w.setHeader("X", "1");
  w.writeHeader(200);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.status(), 500);
  EXPECT_TRUE(w.headers().empty());
  EXPECT_EQ(w.body(), "");
}

TEST(ResponseWriter, FailAfterTheBodyKeepsWhatWasWritten) {
  ResponseWriter w;
  w.setHeader("Content-Type", "text/html");
  w.write("<p>part");
  w.fail();
  w.write(" more");
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<p>part");
  EXPECT_EQ(w.headerValue("Content-Type"), "text/html");
}

TEST(ResponseWriter, BodyKeepsEveryByte) {
  ResponseWriter w;
  // The explicit length keeps the NUL, where the literal alone would end after "a".
  std::string bytes("a\0b\xFF", 4);
  std::string big(100 * 1024, 'x');
  w.write(bytes);
  w.write(big);
  EXPECT_EQ(w.body(), bytes + big);
}

}  // namespace
}  // namespace tarn
