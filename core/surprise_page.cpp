/*
 * Leaves the response untouched and does not read the request.
 */
#include "surprise_page.h"

namespace tarn {

void surprise(ResponseWriter&, const Request&) {}

}  // namespace tarn
