// The surprise page: one random work-safe page marked for it, picked by the database.
#pragma once

#include "request.h"
#include "response.h"

namespace tarn {

void surprise(ResponseWriter& w, const Request& r);

}  // namespace tarn
