/*
 * Returns a fixed failure text at once, without listening or reading its arguments.
 */
#include "server.h"

namespace tarn {

std::string listenAndServe(const std::string&, unsigned short, const Router&) { return "not built yet"; }

}  // namespace tarn
