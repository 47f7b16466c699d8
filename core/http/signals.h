// The operator's signals: SIGTERM and SIGINT begin the graceful stop, and a second one
// ends the process at once; SIGHUP reopens the access log. They are blocked in every
// thread and taken by one thread of their own, so what they start runs as ordinary
// code, not in a signal handler. Called by the accept loop only, once.
#pragma once

#include <functional>

namespace tarn {

// Blocks the three signals in the calling thread and so in every thread it starts
// later; call before any other thread starts.
void blockOperatorSignals();

// Starts the thread that takes the signals: onStop runs on the first SIGTERM or SIGINT,
// onReopen on every SIGHUP.
void startSignalThread(std::function<void()> onStop, std::function<void()> onReopen);

}  // namespace tarn
