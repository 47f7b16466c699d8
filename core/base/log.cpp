#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tarn {
namespace {

// One write(2) call for the whole message; loops only when the kernel takes part of it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace tarn
