#include "http/registry.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/metrics.h"

namespace tarn {
namespace {

// Whether the peer has sent bytes not read yet: a request that has come is in flight,
// even while its connection still counts as idle.
[[nodiscard]] bool hasUnreadBytes(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool Registry::admit(size_t cap) {
  std::lock_guard lock(mu_);
  if (live_ >= cap) {
    // An idle connection costs its client nothing to lose; a waiting one keeps no pace.
    std::deque<int>& victims = idle_.empty() ? stalled_ : idle_;
    if (victims.empty()) return false;
    // Waking its poll ends that connection; the descriptor stays open until it returns.
    ::shutdown(victims.front(), SHUT_RDWR);
    victims.pop_front();
  }
  ++live_;
  metrics().openConnections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Registry::leave() {
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  metrics().openConnections.fetch_sub(1, std::memory_order_relaxed);
  left_.notify_all();
}

void Registry::mark(int fd, Wait wait, bool waiting) {
  std::lock_guard lock(mu_);
  if (wait == Wait::kNextRequest && waiting && stopping()) {
    if (!hasUnreadBytes(fd)) ::shutdown(fd, SHUT_RD);
    return;
  }
  std::deque<int>& list = wait == Wait::kNextRequest ? idle_ : stalled_;
  auto it = std::find(list.begin(), list.end(), fd);
  if (waiting && it == list.end()) list.push_back(fd);
  if (!waiting && it != list.end()) list.erase(it);
}

void Registry::beginStop() {
  std::lock_guard lock(mu_);
  stopping_.store(true, std::memory_order_release);
  // Ending their reading wakes their polls, and each connection closes its own
  // descriptor. Only reading: one that has just taken its next request off the socket
  // still counts as idle for a moment, and its answer must still go out.
  for (int fd : idle_)
    if (!hasUnreadBytes(fd)) ::shutdown(fd, SHUT_RD);
  idle_.clear();
}

size_t Registry::waitEmpty(Clock::time_point until) {
  std::unique_lock lock(mu_);
  left_.wait_until(lock, until, [&] { return live_ == 0; });
  return live_;
}

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace tarn
