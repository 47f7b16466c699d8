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
  router.handle("/", tarn::handler);
  router.handle("/json", tarn::handler);
  router.handle("/json/", tarn::handler);
  router.handle("/surprise", tarn::surprise);
  router.handle("/surprise/", tarn::surprise);
  router.handle("/settings/", tarn::settings);
  router.handle("/settings", tarn::settings);

  tarn::logLine(tarn::listenAndServe("0.0.0.0", 8080, router));
  return EXIT_FAILURE;
}
