// The notes of a results page about how its search was read: the filters that narrowed
// it, and a "!" shortcut that is none of the known ones. Pure text work on the
// request's own values; called by the search handler on the request's thread.
#pragma once

#include <string>
#include <string_view>

#include "search/query.h"

namespace tarn {

// One sentence naming every filter of sq's additions, in their order ("Showing only
// pages marked work-safe."); empty when the search has none.
[[nodiscard]] std::string filterLine(const SearchQuery& sq);

// Whether a filter that the preferences set (work-safe, plain HTTP) narrows sq.
[[nodiscard]] bool hasPreferenceFilter(const SearchQuery& sq);

// "!word" when query (as received) starts or ends with a "!" word that is neither a
// known bang nor a time option, so its other words were searched here; empty otherwise.
[[nodiscard]] std::string unknownShortcut(std::string_view query);

}  // namespace tarn
