// The surprise page: one random work-safe page marked for it, picked by the database.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace tarn {

void surprise(ResponseWriter& w, const Request& r);

}  // namespace tarn
