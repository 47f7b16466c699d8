/*
 * Formats requests into log lines and appends them to a file from one background thread. Callers
 * push finished lines into a queue under mu_. The writer swaps them out in batches and does its
 * file work without the lock, so a slow disk delays only the writer. Two counters, lines queued
 * and lines finished, let flush() wait for a point in the stream.
 */
#include "base/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "base/metrics.h"

namespace tarn {
namespace {

// Appends a quoted field's text with the escapes of the format; "-" when empty.
void appendEscaped(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.push_back('-');
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

[[nodiscard]] std::string logTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  size_t len = std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  return std::string(text, len);
}

[[nodiscard]] int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::string accessLogLine(const AccessRecord& r, bool withQuery) {
  std::string line;
  line.reserve(160 + r.target.size() + r.referer.size() + r.userAgent.size());
  appendEscaped(line, r.client);
  line.append(" - - ").append(logTime(r.received)).append(" \"");
  // With no "?" find() gives npos and substr() keeps the whole target; "/a?q=x" becomes "/a".
  std::string_view target = withQuery ? r.target : r.target.substr(0, r.target.find('?'));
  std::string request(r.method);
  request.push_back(' ');
  request.append(target);
  request.append(r.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  appendEscaped(line, request);
  line.append("\" ").append(std::to_string(r.status)).push_back(' ');
  line.append(r.bytes == 0 ? std::string("-") : std::to_string(r.bytes)).append(" \"");
  appendEscaped(line, r.referer);
  line.append("\" \"");
  appendEscaped(line, r.userAgent);
  line.append("\" ").append(std::to_string(r.micros)).push_back(' ');
  line.append(r.rows < 0 ? std::string("-") : std::to_string(r.rows)).push_back('\n');
  return line;
}

std::unique_ptr<AccessLog> AccessLog::open(const std::string& path, std::string& error, size_t queueLines) {
  int fd = openForAppend(path);
  if (fd < 0) {
    error = "cannot open the access log " + path + ": " + errnoText(errno);
    return nullptr;
  }
  // A limit of zero becomes one, since write() would otherwise drop every line.
  return std::unique_ptr<AccessLog>(new AccessLog(path, UniqueFd(fd), queueLines == 0 ? 1 : queueLines));
}

// The thread starts in the last initializer, and writer_ is also declared last, so run() finds
// every other member built.
AccessLog::AccessLog(std::string path, UniqueFd fd, size_t queueLines)
    : path_(std::move(path)), queueLines_(queueLines), fd_(std::move(fd)), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void AccessLog::write(std::string line) {
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < queueLines_) {
      queue_.push_back(std::move(line));
      ++queued_;
      taken = true;
    }
  }
  if (taken) {
    wake_.notify_one();
    return;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  metrics().accessLogDropped.fetch_add(1, std::memory_order_relaxed);
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::flush() {
  std::unique_lock lock(mu_);
  // Lines queued after this point don't prolong the wait, so steady traffic can't hold flush()
  // forever.
  const uint64_t target = queued_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void AccessLog::run() {
  std::string batch;
  bool failing = false;  // a file that refuses writes is logged once, not per batch
  for (;;) {
    bool reopen = false;
    uint64_t lines = 0;
    batch.clear();
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || reopen_ || !queue_.empty(); });
      // Stopping waits for an empty queue, so lines queued before the destructor ran still get
      // their write.
      if (queue_.empty() && !reopen_ && stop_) return;
      // Taken and cleared under the lock: several requests before this turn cost one open, and one
      // arriving later starts another turn.
      reopen = reopen_;
      reopen_ = false;
      // The size is tested before each append, so a batch can pass 1 MiB by its last line. What
      // remains keeps the wait condition true and goes out next turn.
      for (; !queue_.empty() && batch.size() < (1u << 20); ++lines) {
        batch.append(queue_.front());
        queue_.pop_front();
      }
    }
    if (reopen) {
      // Lines keep going to the old file when the path cannot be opened now.
      UniqueFd fd(openForAppend(path_));
      if (fd.get() >= 0) {
        fd_ = std::move(fd);
      } else {
        logLine("cannot reopen the access log " + path_ + ": " + errnoText(errno));
      }
    }
    if (!batch.empty()) {
      bool ok = writeAll(fd_.get(), batch);
      if (!ok && !failing) logLine("cannot write the access log " + path_ + ": " + errnoText(errno));
      failing = !ok;
    }
    {
      std::lock_guard lock(mu_);
      // Lines of a failed write count too, or flush() would never return. Changing done_ under mu_
      // keeps a flush() from missing the wake-up between its test and its sleep.
      done_ += lines;
    }
    written_.notify_all();
  }
}

}  // namespace tarn
