#include "http/registry.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/metrics.h"

namespace tarn {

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
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  auto it = std::find(idle_.begin(), idle_.end(), fd);
  if (idle && it == idle_.end()) idle_.push_back(fd);
  if (!idle && it != idle_.end()) idle_.erase(it);
}

void Registry::beginStop() {
  std::lock_guard lock(mu_);
  stopping_.store(true, std::memory_order_release);
  // Waking their polls ends these connections; each closes its own descriptor.
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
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
