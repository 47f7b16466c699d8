// The connections alive: how many there are, which of them wait for a next request with
// nothing read, and which wait on a client that is slow to take an answer or to send
// its body, so that at the connection cap the longest-waiting of those can make room
// for a newcomer, and so that a graceful stop can close the idle ones and wait for the
// rest. One process-wide registry, safe to use from any thread: the accept loop admits,
// each connection's own thread marks itself and leaves, the stop begins and waits.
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
  // What a connection is waiting for, when the registry may end it.
  enum class Wait { kNextRequest, kOnClient };

  // Whether a new connection may start; may close an idle connection to make room, or,
  // when none is idle, one waiting on its client.
  [[nodiscard]] bool admit(size_t cap);
  // A connection admitted before has ended.
  void leave();
  // Marks fd as waiting (in the list of that kind of wait) or no longer. Once the stop
  // began, a connection that starts to wait for its next request is closed at once,
  // unless that request has already come.
  void mark(int fd, Wait wait, bool waiting);

  // Begins the graceful stop: every idle connection is closed; the others finish the
  // request they are serving and close after it. An idle connection whose next
  // request has already come is left to serve it.
  void beginStop();
  [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Waits until every connection has left or until passed; how many are still there.
  [[nodiscard]] size_t waitEmpty(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::atomic<bool> stopping_{false};
  size_t live_ = 0;
  std::deque<int> idle_, stalled_;
};

// The one registry of the process; never destroyed, since detached connection threads
// may outlive the accept loop.
[[nodiscard]] Registry& registry();

// Marks a connection as waiting in the registry for as long as it lives or until cleared.
class WaitMark {
 public:
  WaitMark(int fd, Registry::Wait wait, bool waiting) : fd_(fd), wait_(wait), waiting_(waiting) {
    if (waiting_) registry().mark(fd_, wait_, true);
  }
  ~WaitMark() { clear(); }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;
  [[nodiscard]] bool active() const { return waiting_; }
  void set() {
    if (!waiting_) registry().mark(fd_, wait_, true);
    waiting_ = true;
  }
  void clear() {
    if (waiting_) registry().mark(fd_, wait_, false);
    waiting_ = false;
  }

 private:
  int fd_;
  Registry::Wait wait_;
  bool waiting_;
};

}  // namespace tarn
