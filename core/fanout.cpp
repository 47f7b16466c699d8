/*
 * Returns a value-initialised outcome at once, whatever the arguments.
 */
#include "fanout.h"

namespace tarn {

FanoutOutcome fanOut(const SearchQuery&, int64_t, int64_t) { return {}; }

}  // namespace tarn
