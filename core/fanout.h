// The replica fan-out: reads res.csv, runs the replica id statement on every usable
// line's server, one task each, and joins their answers in line order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query.h"
#include "statements.h"

namespace tarn {

// Runs the fan-out for one request (blocking until every task has answered).
[[nodiscard]] FanoutOutcome fanOut(const SearchQuery& sq, int64_t limInt, int64_t offsetInt);

}  // namespace tarn
