/*
 * Turns the route table into registrations, pairing each pattern with the handler its page value
 * selects.
 */
#include "routes.h"

#include "pages/help_page.h"
#include "pages/search.h"
#include "pages/settings_page.h"
#include "pages/site_files.h"
#include "pages/surprise_page.h"

namespace tarn {
namespace {

[[nodiscard]] Handler handlerOf(Page page) {
  switch (page) {
    case Page::Search: return handler;
    case Page::Surprise: return surprise;
    case Page::Settings: return settings;
    case Page::Help: return help;
    case Page::OpenSearch: return opensearch;
    case Page::Robots: return robots;
    case Page::Style: return stylesheet;
  }
  // Every enumerator returns above, so only a value cast from outside the enumeration gets here,
  // and it falls to the search handler.
  return handler;
}

}  // namespace

void addRoutes(Router& router) {
  for (const Route& route : kRoutes) router.handle(std::string(route.pattern), handlerOf(route.page), route.readsBody);
}

}  // namespace tarn
