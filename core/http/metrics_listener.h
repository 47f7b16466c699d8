// The metrics listener: a plain loop on an address of its own, apart from the public
// port and its limits, that answers GET /metrics with the metrics text and closes each
// connection after its answer. One thread of its own serves the connections one after
// another, each bounded by a short time-out. Started once, by the accept loop.
#pragma once

#include <string>

#include "base/config.h"

namespace tarn {

// Listens on the address and starts the loop; the failure's text, or empty.
[[nodiscard]] std::string startMetricsListener(const ListenAddress& address);

}  // namespace tarn
