// The connections alive: how many there are, which of them wait for a next request with
// nothing read, and which wait on a client that is slow to take an answer or to send
// its body, so that at the connection cap the longest-waiting of those can make room
// for a newcomer. One process-wide registry, safe to use from any thread: the
// accept loop admits, each connection's own thread marks itself and leaves.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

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
  // Marks fd as waiting (in the list of that kind of wait) or no longer.
  void mark(int fd, Wait wait, bool waiting);

 private:
  std::mutex mu_;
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
