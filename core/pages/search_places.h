// The places of the database work: searches and the surprise page share one fair gate
// (base/admission.h), their local sessions carry the statement time limit, and a
// statement whose client has gone is stopped. Called by the handlers on the request's
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/admission.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response.h"

namespace tarn {

// A place for one request's database work, waited for in arrival order for at most
// TARN_SEARCH_WAIT, and given up as soon as the client of r has gone. costKey names the
// work (the query text): work whose statement took kCostlyStatement or more last time,
// or that holds a prefix word, takes the costly lane.
[[nodiscard]] Admission::Place enterSearch(const Request& r, std::string_view costKey);
// The same for work that is always costly, whatever it cost last time.
[[nodiscard]] Admission::Place enterCostly(const Request& r);

// Times the work named costKey from here to the end of its scope, whichever way it
// ends (a statement stopped at the time limit is costly too), for its next lane.
class SearchCost {
 public:
  explicit SearchCost(std::string_view costKey) : key_(costKey), began_(std::chrono::steady_clock::now()) {}
  ~SearchCost();
  SearchCost(const SearchCost&) = delete;
  SearchCost& operator=(const SearchCost&) = delete;

 private:
  std::string key_;
  std::chrono::steady_clock::time_point began_;
};

// The answer without a place: 503 with Retry-After and the error page (JSON on json).
void renderNoPlace(ResponseWriter& w, const Admission::Place& place, bool json);

// The local connection of the database work, whose statement the server stops at the
// statement time limit.
[[nodiscard]] DbSettings searchDbSettings();

// While it lives, watches the client of r, and once it has gone stops the statement
// that session threadId (of searchDbSettings' server) is running. No-op for threadId 0.
class StatementWatch {
 public:
  StatementWatch(const Request& r, unsigned long threadId);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Work that took this long last time is costly.
inline constexpr auto kCostlyStatement = std::chrono::milliseconds(200);

}  // namespace tarn
