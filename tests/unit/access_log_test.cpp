/*
 * Checks the access log in two halves: the text of a line, and the file it goes to. The line tests
 * format one fixed record, changed a little per case, and compare the result byte for byte. The
 * file tests work in a temporary directory of their own and cover appending, reopening after a
 * rename, a path that cannot be opened and a file that stops taking data. They flush before
 * looking at a file, since written lines pass through a queue.
 */
#include "base/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 05:06:07 UTC; the tests run with TZ=UTC so the stamp is fixed.
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

// The baseline that each case alters. It leaves version alone, and the expected lines show that
// this prints as HTTP/1.1.
AccessRecord record() {
  AccessRecord r;
  r.client = "127.0.0.1";
  r.received = kWhen;
  r.method = "GET";
  r.target = "/json?q=tarn&p=2";
  r.status = 200;
  r.bytes = 512;
  r.referer = "http://127.0.0.1:8080/";
  r.userAgent = "curl/7.88";
  r.micros = 1234;
  r.rows = 12;
  return r;
}

class AccessLogLine : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again. The setting is not undone, so it stays in force for
  // later tests in the same process.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(AccessLogLine, CombinedFormatThenMicrosecondsAndRows) {
  // true keeps the query in the request line; the table in the next test passes false and expects
  // "/json" alone.
  EXPECT_EQ(accessLogLine(record(), true),
            "127.0.0.1 - - [04/Mar/2026:05:06:07 +0000] \"GET /json?q=tarn&p=2 HTTP/1.1\" 200 512 "
            "\"http://127.0.0.1:8080/\" \"curl/7.88\" 1234 12\n");
}

TEST_F(AccessLogLine, FieldsFromTheClientCannotBreakTheLine) {
  struct Case {
    const char* name;
    void (*change)(AccessRecord&);
    std::string want;  // the line from the request's opening quote
  } cases[] = {
      {"no query", [](AccessRecord&) {}, "\"GET /json HTTP/1.1\" 200 512 \"http://127.0.0.1:8080/\" \"curl/7.88\" 1234 12\n"},
      {"quote and backslash in the agent", [](AccessRecord& r) { r.userAgent = "a\"b\\c"; },
       "\"GET /json HTTP/1.1\" 200 512 \"http://127.0.0.1:8080/\" \"a\\\"b\\\\c\" 1234 12\n"},
      {"line breaks and high bytes", [](AccessRecord& r) { r.referer = "x\r\ny\xff"; },
       "\"GET /json HTTP/1.1\" 200 512 \"x\\x0d\\x0ay\\xff\" \"curl/7.88\" 1234 12\n"},
      {"nothing sent, no referer, not a search",
       [](AccessRecord& r) {
         // Zero bytes, an empty referer or agent and a row count of -1 each print as "-", so the
         // number of fields stays the same.
         r.bytes = 0;
         r.referer = "";
         r.userAgent = "";
         r.rows = -1;
         r.version = 10;
         r.status = 304;
       },
       "\"GET /json HTTP/1.0\" 304 - \"-\" \"-\" 1234 -\n"},
      {"a method with a quote", [](AccessRecord& r) { r.method = "G\"T"; },
       "\"G\\\"T /json HTTP/1.1\" 200 512 \"http://127.0.0.1:8080/\" \"curl/7.88\" 1234 12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRecord r = record();
    c.change(r);
    std::string line = accessLogLine(r, false);
    // Comparing from the first quote on leaves out the address and the time stamp, which the test
    // above covers.
    EXPECT_EQ(line.substr(line.find('"')), c.want);
    // The first line break must be the last byte: text from a client cannot start a second line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

class AccessLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tarn-access-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AccessLogFile, AppendsAndReopensThePathAfterARename) {
  const std::string path = dir_ + "/access.log";
  { std::ofstream(path) << "kept\n"; }
  std::string error;
  auto log = AccessLog::open(path, error);
  ASSERT_TRUE(log) << error;
  log->write("one\n");
  log->write("two\n");
  log->flush();
  // A rename changes the name but not the open file, so "three" has to land under the new name;
  // only reopen creates a file at the old path again.
  fs::rename(path, path + ".1");
  log->write("three\n");  // still the open file, as logrotate expects until told
  log->flush();
  log->reopen();
  log->write("four\n");
  log->flush();
  EXPECT_EQ(read(path + ".1"), "kept\none\ntwo\nthree\n");
  EXPECT_EQ(read(path), "four\n");
  // The file at path is now the one reopen created, so this checks the mode the log itself gives:
  // nothing for others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(log->dropped(), 0u);
}

TEST_F(AccessLogFile, AnUnopenablePathIsAnError) {
  std::string error;
  // The parent directory does not exist, so the open fails; the message must name the path.
  EXPECT_FALSE(AccessLog::open(dir_ + "/missing/access.log", error));
  EXPECT_NE(error.find("missing/access.log"), std::string::npos);
}

TEST_F(AccessLogFile, AStuckFileDropsAndCountsLinesWithoutHoldingTheCaller) {
  // A FIFO nobody reads stands for a file that cannot keep up: the writer blocks once
  // the pipe is full, and the queue behind it fills.
  const std::string path = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A non-blocking open of the reading end succeeds with no writer present. It comes before the
  // log opens the FIFO, because opening only the writing end depends on a reader.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  auto log = AccessLog::open(path, error, 4);
  ASSERT_TRUE(log) << error;
  const std::string line(1000, 'x');
  const int total = 2000;  // 2 MB, far past a pipe's buffer
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) log->write(line + "\n");
  // A write that waited for the pipe would hang here, as nothing reads it yet.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_GT(log->dropped(), 0u);

  // Draining the pipe lets the writer finish: every line was either written or counted.
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    char buf[65536];
    size_t got = 0;
    // All writes are over, so the drop count is final. With 1900 dropped, the other 100 lines of
    // 1001 bytes make 100100 bytes to read.
    const size_t want = (total - log->dropped()) * (line.size() + 1);
    while (got < want) {
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, want);
  });
  // flush has to wait for the blocked writer, which is why the pipe is drained on another thread
  // meanwhile.
  log->flush();
  drain.join();
  // The log goes before the reading end is closed; a write to a FIFO without a reader would raise
  // SIGPIPE.
  log.reset();
  ::close(reader);
}

}  // namespace
}  // namespace tarn
