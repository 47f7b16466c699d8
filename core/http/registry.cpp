#include "http/registry.h"

#include <sys/socket.h>

#include <algorithm>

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
  return true;
}

void Registry::leave() {
  std::lock_guard lock(mu_);
  --live_;
}

void Registry::setIdle(int fd, bool idle) {
  std::lock_guard lock(mu_);
  auto it = std::find(idle_.begin(), idle_.end(), fd);
  if (idle && it == idle_.end()) idle_.push_back(fd);
  if (!idle && it != idle_.end()) idle_.erase(it);
}

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace tarn
