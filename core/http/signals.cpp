#include "http/signals.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"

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

void blockOperatorSignals() {
  sigset_t set = operatorSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalThread(std::function<void()> onStop, std::function<void()> onReopen) {
  std::thread([onStop = std::move(onStop), onReopen = std::move(onReopen)] {
    const sigset_t set = operatorSignals();
    bool stopping = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        onReopen();
        continue;
      }
      if (stopping) {
        // The operator will not wait for the requests in flight.
        logLine("second stop signal: stopping at once");
        std::_Exit(EXIT_FAILURE);
      }
      stopping = true;
      onStop();
    }
  }).detach();
}

}  // namespace tarn
