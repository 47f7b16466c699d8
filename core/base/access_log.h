// The access log: one line per request in the combined log format, followed by the
// time taken in microseconds and the number of result rows. Lines go to a writer
// thread through a bounded queue, so a slow or stuck file never holds a request: when
// the queue is full a line is dropped and counted. reopen() (on SIGHUP) makes the
// writer open the path anew, after logrotate moved the file away. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"

namespace tarn {

// What the log says of one request. Cookies and bodies have no place in it.
struct AccessRecord {
  std::string_view client;  // the peer's address
  std::chrono::system_clock::time_point received;
  std::string_view method;
  std::string_view target;  // as sent, query included
  unsigned version = 11;    // 10 or 11
  int status = 0;
  uint64_t bytes = 0;       // body bytes sent
  std::string_view referer, userAgent;
  uint64_t micros = 0;      // head read to answer sent
  int64_t rows = -1;        // result rows of a search; -1: not a search
};

// The line of r, ending in a line feed: `client - - [time] "request" status bytes
// "referer" "agent" micros rows`. Quotes, backslashes and bytes outside printable
// ASCII in the quoted fields are written as \" \\ and \xHH; a missing value is "-".
// withQuery false cuts the target at its "?".
[[nodiscard]] std::string accessLogLine(const AccessRecord& r, bool withQuery);

class AccessLog {
 public:
  static constexpr size_t kQueueLines = 16384;

  // Opens path for appending (creating it with mode 0640) and starts the writer;
  // nullptr with error set when the file cannot be opened.
  [[nodiscard]] static std::unique_ptr<AccessLog> open(const std::string& path, std::string& error,
                                                       size_t queueLines = kQueueLines);
  // Writes what is queued, then stops the writer.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line; drops and counts it when the queue is full. Never waits for the file.
  void write(std::string line);
  // Has the writer close the file and open the path again before its next write.
  void reopen();
  // Waits until every line queued so far is written (or dropped by a failed write).
  void flush();
  // Lines dropped so far.
  [[nodiscard]] uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::string path, UniqueFd fd, size_t queueLines);
  void run();

  const std::string path_;
  const size_t queueLines_;
  UniqueFd fd_;  // the writer's alone once it runs
  std::mutex mu_;
  std::condition_variable wake_, written_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0, done_ = 0;  // lines taken into the queue / written or lost since the start
  bool reopen_ = false, stop_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace tarn
