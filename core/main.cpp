// Starts the server: the route table on 0.0.0.0:8080, until listening fails.
#include <cstdlib>

#include "base/config.h"
#include "base/log.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "routes.h"

int main() {
  tarn::loadConfig();
  tarn::initDatabaseLibrary();

  tarn::Router router;
  tarn::addRoutes(router);

  tarn::logLine(tarn::listenAndServe("0.0.0.0", 8080, router));
  return EXIT_FAILURE;
}
