// A bounded, fair gate: at most `running` holders at once, at most `waiting` more queued
// for a place; anyone beyond that is turned away at once. Waiters take places in arrival
// order, except that holders of the costly lane never hold more than `costlyRunning` of
// the places: a costly waiter at the front then lets the cheap ones behind it pass. A
// waiter leaves the queue when its time is up or its caller no longer wants a place.
// Safe to use from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tarn {

// Where a gate reports how full it is (the metrics); any of them may be null.
struct AdmissionGauges {
  std::atomic<int64_t>* running = nullptr;
  std::atomic<int64_t>* waiting = nullptr;
  std::atomic<uint64_t>* turnedAway = nullptr;  // refused for a full queue or a wait past its time
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Lane { kCheap, kCostly };
  // Why enter() gave no place.
  enum class Refusal { kNone, kQueueFull, kTimedOut, kAbandoned };

  // costlyRunning 0: half of the places (at least one).
  Admission(size_t running, size_t waiting, size_t costlyRunning = 0, AdmissionGauges gauges = {})
      : running_(std::max<size_t>(running, 1)),
        waiting_(waiting),
        costlyRunning_(std::clamp<size_t>(costlyRunning == 0 ? running_ / 2 : costlyRunning, 1, running_)),
        gauges_(gauges) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place held until it goes out of scope; empty when the gate turned the caller away.
  class Place {
   public:
    Place() = default;
    Place(Admission* gate, Lane lane, Refusal why) : gate_(gate), lane_(lane), why_(why) {}
    Place(Place&& o) noexcept : gate_(o.gate_), lane_(o.lane_), why_(o.why_) { o.gate_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_) gate_->leave(lane_);
    }
    [[nodiscard]] explicit operator bool() const { return gate_ != nullptr; }
    // Why there is no place (kNone for a place).
    [[nodiscard]] Refusal refusal() const { return why_; }

   private:
    Admission* gate_ = nullptr;
    Lane lane_ = Lane::kCheap;
    Refusal why_ = Refusal::kNone;
  };

  struct Wait {
    Lane lane = Lane::kCheap;
    std::optional<Clock::time_point> until;  // none: as long as it takes
    // Asked every checkEvery while waiting; true: the caller no longer wants a place.
    std::function<bool()> abandoned;
    std::chrono::milliseconds checkEvery{100};
  };

  // Takes a place, queueing while none may be had; empty with the reason when the
  // queue is full, the time is up or the caller abandoned the wait.
  [[nodiscard]] Place enter(const Wait& wait) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && fits(wait.lane)) return take(wait.lane);
    if (queue_.size() >= waiting_) {
      count(gauges_.turnedAway, 1);
      return Place(nullptr, wait.lane, Refusal::kQueueFull);
    }
    // Each waiter sleeps on its own condition, woken only when it may be the one to go
    // in, so a long queue costs no stampede at every place given back.
    std::condition_variable mine;
    const uint64_t ticket = nextTicket_++;
    queue_.push_back({ticket, wait.lane, &mine});
    count(gauges_.waiting, 1);
    auto nextCheck = Clock::now() + wait.checkEvery;
    for (;;) {
      if (firstThatFits() == ticket) {
        dropTicket(ticket);
        Place place = take(wait.lane);
        wakeFirst();  // a further place may be free for whoever fits next
        return place;
      }
      auto until = nextCheck;
      if (wait.until) until = std::min(until, *wait.until);
      mine.wait_until(lock, until);
      Refusal why = Refusal::kNone;
      const auto now = Clock::now();
      if (wait.until && now >= *wait.until && firstThatFits() != ticket) why = Refusal::kTimedOut;
      if (why == Refusal::kNone && wait.abandoned && now >= nextCheck) {
        nextCheck = now + wait.checkEvery;
        lock.unlock();
        const bool gone = wait.abandoned();
        lock.lock();
        if (gone) why = Refusal::kAbandoned;
      }
      if (why != Refusal::kNone) {
        dropTicket(ticket);
        if (why == Refusal::kTimedOut) count(gauges_.turnedAway, 1);
        wakeFirst();  // it may have stood in front of one that fits
        return Place(nullptr, wait.lane, why);
      }
    }
  }

  // A cheap place, waiting as long as it takes.
  [[nodiscard]] Place enter() { return enter(Wait{}); }

  // Holders and waiters now, for tests and figures.
  [[nodiscard]] size_t inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  [[nodiscard]] size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    uint64_t ticket;
    Lane lane;
    std::condition_variable* cv;
  };
  static constexpr uint64_t kNobody = UINT64_MAX;

  [[nodiscard]] bool fits(Lane lane) const {
    return inside_ < running_ && (lane == Lane::kCheap || costlyInside_ < costlyRunning_);
  }
  // The ticket of the first waiter in arrival order that may take a place now.
  [[nodiscard]] uint64_t firstThatFits() const {
    for (const Waiter& w : queue_)
      if (fits(w.lane)) return w.ticket;
    return kNobody;
  }
  // Wakes the first waiter that may take a place now, if any.
  void wakeFirst() {
    for (const Waiter& w : queue_)
      if (fits(w.lane)) {
        w.cv->notify_one();
        return;
      }
  }
  void dropTicket(uint64_t ticket) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue_.end()) return;
    queue_.erase(it);
    count(gauges_.waiting, -1);
  }
  Place take(Lane lane) {
    ++inside_;
    if (lane == Lane::kCostly) ++costlyInside_;
    count(gauges_.running, 1);
    return Place(this, lane, Refusal::kNone);
  }
  void leave(Lane lane) {
    std::lock_guard lock(mu_);
    --inside_;
    if (lane == Lane::kCostly) --costlyInside_;
    count(gauges_.running, -1);
    wakeFirst();
  }

  static void count(std::atomic<int64_t>* gauge, int64_t n) {
    if (gauge) gauge->fetch_add(n, std::memory_order_relaxed);
  }
  static void count(std::atomic<uint64_t>* counter, int64_t n) {
    if (counter) counter->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }

  std::mutex mu_;
  const size_t running_, waiting_, costlyRunning_;
  const AdmissionGauges gauges_;
  size_t inside_ = 0, costlyInside_ = 0;
  std::deque<Waiter> queue_;
  uint64_t nextTicket_ = 0;
};

}  // namespace tarn
