// The server's two output streams. Each message goes out in one unbuffered write(2),
// so an operator tailing them through a pipe sees it at once and concurrent messages
// never interleave. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Writes "YYYY/MM/DD HH:MM:SS text\n" (local time) to standard error.
void logLine(std::string_view text);

// text with every line feed and carriage return as a blank, so a text from outside
// (an exception, an address from a file) stays on its log line.
[[nodiscard]] std::string oneLine(std::string text);

// Writes text to standard output exactly as given (no line feed added).
void writeStdout(std::string_view text);

}  // namespace tarn
