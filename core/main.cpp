// Starts the server: the route table on TARN_LISTEN (0.0.0.0:8080), until listening
// fails or a stop signal's graceful stop is done.
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "base/config.h"
#include "base/log.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "routes.h"

int main() {
  // Fixed allocator thresholds: blocks of 128 KiB and more (a large request head, a long
  // body) are mapped and unmapped on their own, and freed memory past 128 KiB at an
  // arena's top goes back at once. Left adaptive, the thresholds rise after the first
  // large blocks and the memory of a burst of connections stays with the process.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  if (std::string error = tarn::loadConfig(); !error.empty()) {
    tarn::logLine(error);
    return EXIT_FAILURE;
  }
  tarn::initDatabaseLibrary();

  tarn::Router router;
  tarn::addRoutes(router);

  std::string error = tarn::listenAndServe(tarn::config().listen, router);
  if (error.empty()) {
    // A graceful stop: every answer is out and the access log written. Connection
    // threads past the stop time may still run, so nothing static is torn down under them.
    std::_Exit(EXIT_SUCCESS);
  }
  tarn::logLine(error);
  return EXIT_FAILURE;
}
