// Deadlines of the server's own limits: a moment on the steady clock, or none. Pure
// helpers, callable from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace tarn {

using Clock = std::chrono::steady_clock;

// The moment a time-out setting ends from now; none for 0 or less.
[[nodiscard]] inline std::optional<Clock::time_point> deadlineIn(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e7)));
}

// Milliseconds left until the deadline, for poll(): -1 for none, 0 once it has passed.
[[nodiscard]] inline int pollMillisLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace tarn
