#include "http/registry.h"

#include <sys/socket.h>

#include <algorithm>

namespace tarn {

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
  return true;
}

void Registry::leave() {
  std::lock_guard lock(mu_);
  --live_;
}

void Registry::mark(int fd, Wait wait, bool waiting) {
  std::lock_guard lock(mu_);
  std::deque<int>& list = wait == Wait::kNextRequest ? idle_ : stalled_;
  auto it = std::find(list.begin(), list.end(), fd);
  if (waiting && it == list.end()) list.push_back(fd);
  if (!waiting && it != list.end()) list.erase(it);
}

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace tarn
