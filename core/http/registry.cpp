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
    if (idle_.empty()) return false;
    // Waking its poll ends that connection; the descriptor stays open until it returns.
    ::shutdown(idle_.front(), SHUT_RDWR);
    idle_.erase(idle_.begin());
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

void Registry::setIdle(int fd, bool idle) {
  std::lock_guard lock(mu_);
  if (idle && stopping()) {
    if (!hasUnreadBytes(fd)) ::shutdown(fd, SHUT_RD);
    return;
  }
  auto it = std::find(idle_.begin(), idle_.end(), fd);
  if (idle && it == idle_.end()) idle_.push_back(fd);
  if (!idle && it != idle_.end()) idle_.erase(it);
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

size_t Registry::waitEmpty(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto empty = [&] { return live_ == 0; };
  if (deadline) {
    left_.wait_until(lock, *deadline, empty);
  } else {
    left_.wait(lock, empty);
  }
  return live_;
}

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace tarn
