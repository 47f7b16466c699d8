// The operator's signals: SIGTERM and SIGINT (the graceful stop, and a second one to stop
// at once) and SIGHUP (reopen the access log). They are blocked in every thread and come
// in through a descriptor that the accept loop polls beside its listener, so what they
// start runs as ordinary code on that loop, not in a signal handler.
#pragma once

#include "base/files.h"

namespace tarn {

class OperatorSignals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread it starts
  // later: construct it before any other thread starts. fd() is -1 when the descriptor
  // cannot be made (the signals then stay blocked and are never taken).
  OperatorSignals();

  // Readable while a signal waits to be taken.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The signal number that came first, 0 when none waits; never blocks.
  [[nodiscard]] int take();

 private:
  UniqueFd fd_;
};

}  // namespace tarn
