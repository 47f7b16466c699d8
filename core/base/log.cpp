#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/files.h"

namespace tarn {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(text);
  line.push_back('\n');
  // One write(2) call for the whole message; more only when the kernel takes part of it.
  (void)writeAll(STDERR_FILENO, line);
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

}  // namespace tarn
