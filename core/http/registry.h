// The connections alive: how many there are, and which of them wait for a next request
// with nothing read, so that at the connection cap the longest-waiting of those can make
// room for a newcomer, and so that a graceful stop can close them and wait for the rest.
// One process-wide registry, safe to use from any thread: the accept loop admits, each
// connection's own thread marks itself and leaves, the stop begins and waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "base/deadline.h"

namespace tarn {

class Registry {
 public:
  // Whether a new connection may start; may close an idle one to make room.
  [[nodiscard]] bool admit(size_t cap);
  // A connection admitted before has ended.
  void leave();
  // Marks fd as waiting for its next request (idle) or not. Once the stop began, a
  // connection that becomes idle is closed at once, unless its request has come.
  void setIdle(int fd, bool idle);

  // Begins the graceful stop: every idle connection is closed; the others finish the
  // request they are serving and close after it. An idle connection whose next
  // request has already come is left to serve it.
  void beginStop();
  [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Waits until every connection has left, or the deadline (none: no limit) passed;
  // how many are still there.
  [[nodiscard]] size_t waitEmpty(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::atomic<bool> stopping_{false};
  size_t live_ = 0;
  std::deque<int> idle_;
};

// The one registry of the process; never destroyed, since detached connection threads
// may outlive the accept loop.
[[nodiscard]] Registry& registry();

// Marks a connection idle in the registry for as long as it lives or until cleared.
class IdleMark {
 public:
  IdleMark(int fd, bool idle) : fd_(fd), idle_(idle) {
    if (idle_) registry().setIdle(fd_, true);
  }
  ~IdleMark() { clear(); }
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;
  void clear() {
    if (idle_) registry().setIdle(fd_, false);
    idle_ = false;
  }

 private:
  int fd_;
  bool idle_;
};

}  // namespace tarn
