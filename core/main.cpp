// Starts the server: the seven routes on 0.0.0.0:8080, until listening fails.
#include <cstdlib>

#include "config.h"
#include "db.h"
#include "log.h"
#include "router.h"
#include "search.h"
#include "server.h"
#include "settings_page.h"
#include "surprise_page.h"

int main() {
  tarn::loadConfig();
  tarn::initDatabaseLibrary();

  tarn::Router router;
  // Only the settings form reads a request body; the server discards the others.
  router.handle("/", tarn::handler, false);
  router.handle("/json", tarn::handler, false);
  router.handle("/json/", tarn::handler, false);
  router.handle("/surprise", tarn::surprise, false);
  router.handle("/surprise/", tarn::surprise, false);
  router.handle("/settings/", tarn::settings);
  router.handle("/settings", tarn::settings);

  tarn::logLine(tarn::listenAndServe("0.0.0.0", 8080, router));
  return EXIT_FAILURE;
}
