#include "pages/search_places.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/config.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/metrics.h"
#include "pages/page_render.h"

namespace tarn {
namespace {

// How often a waiting search and a running statement look whether their client left.
constexpr auto kClientCheck = std::chrono::milliseconds(100);

// Queries whose cost is remembered; past it the memory starts again empty, which only
// costs each costly query one more run in the cheap lane.
constexpr size_t kRememberedCosts = 4096;

// The database part of a search (fan-out and statement) runs for a bounded number of
// requests at once, so a burst of costly searches cannot take every database thread.
Admission& searchAdmission() {
  static Admission gate(static_cast<size_t>(config().maxSearches), static_cast<size_t>(config().searchQueue), 0,
                        AdmissionGauges{&metrics().searchesRunning, &metrics().searchesWaiting,
                                        &metrics().searchesTurnedAway});
  return gate;
}

class CostMemory {
 public:
  // Whether the work was costly last time; unknown: nothing.
  std::optional<bool> costly(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = costly_.find(std::string(key));
    if (it == costly_.end()) return std::nullopt;
    return it->second;
  }
  void record(std::string_view key, bool costly) {
    std::lock_guard lock(mu_);
    if (costly_.size() >= kRememberedCosts) costly_.clear();
    costly_[std::string(key)] = costly;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> costly_;
};

CostMemory& costMemory() {
  static CostMemory& m = *new CostMemory;
  return m;
}

}  // namespace

namespace {

Admission::Place enterLane(const Request& r, Admission::Lane lane) {
  Admission::Wait wait;
  wait.lane = lane;
  wait.until = deadlineIn(config().searchWaitSeconds);
  wait.abandoned = r.clientGone;
  wait.checkEvery = kClientCheck;
  return searchAdmission().enter(wait);
}

}  // namespace

Admission::Place enterSearch(const Request& r, std::string_view costKey) {
  // A prefix word matches many rows, however quickly one run alone went: a burst of the
  // same work, let into the cheap lane by that run, would take every place.
  const bool costly =
      costKey.find('*') != std::string_view::npos || costMemory().costly(costKey).value_or(false);
  return enterLane(r, costly ? Admission::Lane::kCostly : Admission::Lane::kCheap);
}

Admission::Place enterCostly(const Request& r) { return enterLane(r, Admission::Lane::kCostly); }

SearchCost::~SearchCost() { costMemory().record(key_, std::chrono::steady_clock::now() - began_ >= kCostlyStatement); }

void renderNoPlace(ResponseWriter& w, const Admission::Place& place, bool json) {
  w.setHeader("Retry-After", "1");
  const char* text = place.refusal() == Admission::Refusal::kTimedOut
                         ? "The search waited too long for its turn; please try again in a moment."
                         : "Too many searches at once; please try again in a moment.";
  renderError(w, text, 503, json);
}

DbSettings searchDbSettings() {
  DbSettings s = localDbSettings();
  s.maxStatementSeconds = config().searchStatementSeconds;
  return s;
}

struct StatementWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

StatementWatch::StatementWatch(const Request& r, unsigned long threadId) {
  if (threadId == 0 || !r.clientGone) return;
  state_ = std::make_unique<State>();
  try {
    state_->thread = std::thread([state = state_.get(), gone = r.clientGone, threadId] {
      std::unique_lock lock(state->mu);
      while (!state->cv.wait_for(lock, kClientCheck, [&] { return state->done; })) {
        if (!gone()) continue;
        lock.unlock();
        std::string error;
        if (!killQuery(searchDbSettings(), threadId, error))
          logLine(oneLine("cannot stop the statement of a search whose client left: " + error));
        return;
      }
    });
  } catch (const std::system_error&) {
    // Without a watcher the statement runs to its time limit, as it would have.
    state_.reset();
  }
}

StatementWatch::~StatementWatch() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

}  // namespace tarn
