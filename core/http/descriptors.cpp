#include "http/descriptors.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "base/config.h"

namespace tarn {

rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_cur;
}

// Connections served at once: the setting, else three quarters of the descriptors, so
// that a quarter (at least 64) stays for the database connections of the searches, for
// the listener and the template files; never more than the limit allows.
size_t connectionCap(rlim_t descriptors) {
  size_t reserve = std::max<size_t>(64, descriptors / 4);
  size_t room = descriptors > reserve ? descriptors - reserve : 1;
  long setting = config().maxConnections;
  return setting > 0 ? std::min(room, static_cast<size_t>(setting)) : room;
}

void turnAway(boost::asio::ip::tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\nRetry-After: 1\r\n\r\n503 Service Unavailable\n";
  int fd = socket.native_handle();
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace tarn
