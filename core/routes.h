// The one route table of the server: each pattern, the page that serves it and whether
// that page reads the request body. main registers it with the real handlers; the
// router tests and the HTTP fuzz target register it with their own.
#pragma once

#include <string_view>

#include "http/router.h"

namespace tarn {

enum class Page { Search, Surprise, Settings, Help, OpenSearch, Robots, Style };

struct Route {
  std::string_view pattern;
  Page page;
  bool readsBody;  // only the settings form reads a body; the server discards the others
};

// In the order of registration. Each subtree pattern has its exact twin, so "/json",
// "/surprise" and "/settings" are served directly, never redirected to the slash form.
// The help page and the files for browsers and crawlers are exact paths only.
inline constexpr Route kRoutes[] = {
    {"/", Page::Search, false},          {"/json", Page::Search, false},
    {"/json/", Page::Search, false},     {"/surprise", Page::Surprise, false},
    {"/surprise/", Page::Surprise, false}, {"/settings/", Page::Settings, true},
    {"/settings", Page::Settings, true},
    {"/opensearch.xml", Page::OpenSearch, false}, {"/robots.txt", Page::Robots, false},
    {"/style.css", Page::Style, false},   {"/help", Page::Help, false},
};

// Registers every route of kRoutes with the page's real handler.
void addRoutes(Router& router);

}  // namespace tarn
