/*
 * Turns SIGTERM, SIGINT and SIGHUP into reads from a signalfd, with one set serving both the
 * thread's mask and the descriptor.
 */
#include "http/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {
namespace {

[[nodiscard]] sigset_t operatorSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

OperatorSignals::OperatorSignals() {
  const sigset_t set = operatorSignals();
  // Blocking comes first, so that a signal arriving before the descriptor exists stays pending
  // instead of taking its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

int OperatorSignals::take() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
}

}  // namespace tarn
