// A bounded gate: at most `running` holders at once, at most `waiting` more queued for
// a place; anyone beyond that is turned away at once. Safe to use from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarn {

// Where a gate reports how full it is (the metrics); any of them may be null.
struct AdmissionGauges {
  std::atomic<int64_t>* running = nullptr;
  std::atomic<int64_t>* waiting = nullptr;
  std::atomic<uint64_t>* turnedAway = nullptr;
};

class Admission {
 public:
  Admission(size_t running, size_t waiting, AdmissionGauges gauges = {})
      : running_(running == 0 ? 1 : running), waiting_(waiting), gauges_(gauges) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place held until it goes out of scope; empty when the gate turned the caller away.
  class Place {
   public:
    Place() = default;
    explicit Place(Admission* gate) : gate_(gate) {}
    Place(Place&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_) gate_->leave();
    }
    [[nodiscard]] explicit operator bool() const { return gate_ != nullptr; }

   private:
    Admission* gate_ = nullptr;
  };

  // Takes a place, waiting in the queue while all are held; empty when the queue is full.
  [[nodiscard]] Place enter() {
    std::unique_lock lock(mu_);
    if (inside_ < running_) {
      ++inside_;
      count(gauges_.running, 1);
      return Place(this);
    }
    if (queued_ >= waiting_) {
      if (gauges_.turnedAway) gauges_.turnedAway->fetch_add(1, std::memory_order_relaxed);
      return Place();
    }
    ++queued_;
    count(gauges_.waiting, 1);
    cv_.wait(lock, [&] { return inside_ < running_; });
    --queued_;
    count(gauges_.waiting, -1);
    ++inside_;
    count(gauges_.running, 1);
    return Place(this);
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mu_);
      --inside_;
      count(gauges_.running, -1);
    }
    cv_.notify_one();
  }
  static void count(std::atomic<int64_t>* gauge, int64_t n) {
    if (gauge) gauge->fetch_add(n, std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const size_t running_, waiting_;
  const AdmissionGauges gauges_;
  size_t inside_ = 0, queued_ = 0;
};

}  // namespace tarn
