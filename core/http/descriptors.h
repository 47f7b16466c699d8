// The server's share of the process's descriptors, and what becomes of a connection
// past it. Called by the accept loop only.
#pragma once

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace tarn {

// Raises the descriptor limit as far as allowed; the soft limit that holds then.
[[nodiscard]] rlim_t raiseDescriptorLimit();

// Connections served at once: the setting, else three quarters of the descriptors, so
// that a quarter (at least 64) stays for the database connections of the searches, for
// the listener and the template files; never more than the limit allows.
[[nodiscard]] size_t connectionCap(rlim_t descriptors);

// Turns away a connection past the cap without a thread: a 503 sent without waiting,
// whatever of the request has already come read and dropped, then closed.
void turnAway(boost::asio::ip::tcp::socket& socket);

}  // namespace tarn
