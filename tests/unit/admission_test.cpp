// The search gate: how many hold a place, how many may wait, the order in which the
// waiters get in, the costly lane's share, and waits that end without a place.
#include "base/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Lane = Admission::Lane;
using Refusal = Admission::Refusal;

bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

Admission::Wait within(std::chrono::milliseconds ms, Lane lane = Lane::kCheap) {
  Admission::Wait w;
  w.lane = lane;
  w.until = Admission::Clock::now() + ms;
  w.checkEvery = 10ms;
  return w;
}

// Waiters that enter one after another (each queued before the next comes), take their
// place, note their number and hold the place until released.
class Waiters {
 public:
  explicit Waiters(Admission& gate) : gate_(gate) {}
  ~Waiters() {
    releaseAll();
    for (auto& t : threads_) t.join();
  }
  void add(int id, Lane lane) {
    size_t before = gate_.queued();
    threads_.emplace_back([this, id, lane] {
      Admission::Wait w;
      w.lane = lane;
      Admission::Place p = gate_.enter(w);
      {
        std::lock_guard lock(mu_);
        order_.push_back(id);
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    });
    ASSERT_TRUE(eventually([&] { return gate_.queued() == before + 1; })) << "waiter " << id << " queued";
  }
  std::vector<int> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  void releaseAll() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Admission& gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> order_;
  std::vector<std::thread> threads_;
};

TEST(Admission, HoldsAtMostItsPlacesQueuesAtMostItsWaitersAndTurnsTheRestAway) {
  Admission gate(2, 1);
  Admission::Place a = gate.enter(), b = gate.enter();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.inside(), 2u);
  std::optional<Admission::Place> waiting;
  std::thread waiter([&] { waiting.emplace(gate.enter()); });
  ASSERT_TRUE(eventually([&] { return gate.queued() == 1; }));
  // The queue is full: a further caller is turned away at once, without waiting.
  auto start = std::chrono::steady_clock::now();
  Admission::Place refused = gate.enter(within(5000ms));
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.refusal(), Refusal::kQueueFull);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  { Admission::Place gone = std::move(a); }  // a place given back goes to the waiter
  waiter.join();
  EXPECT_TRUE(waiting && *waiting);
  EXPECT_EQ(gate.inside(), 2u);
  EXPECT_EQ(gate.queued(), 0u);
}

TEST(Admission, WaitersGetInInArrivalOrderAndANewcomerQueuesBehindThem) {
  Admission gate(1, 100);
  std::optional<Admission::Place> held(gate.enter());
  Waiters waiters(gate);
  for (int id = 0; id < 8; ++id) waiters.add(id, Lane::kCheap);
  held.reset();
  // The first waiter holds the place from now on; a newcomer that finds the place free
  // for an instant still waits behind the others, and runs out of time there.
  Admission::Place newcomer = gate.enter(within(100ms));
  EXPECT_EQ(newcomer.refusal(), Refusal::kTimedOut);
  waiters.releaseAll();
  ASSERT_TRUE(eventually([&] { return waiters.order().size() == 8; }));
  EXPECT_EQ(waiters.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Admission, CostlyWorkHoldsAtMostItsShareAndCheapWorkPassesItsWaiters) {
  Admission gate(3, 100, 2);
  Admission::Place c1 = gate.enter(within(1000ms, Lane::kCostly));
  Admission::Place c2 = gate.enter(within(1000ms, Lane::kCostly));
  ASSERT_TRUE(c1 && c2);
  Waiters waiters(gate);
  waiters.add(0, Lane::kCostly);  // the costly share is full: it waits with a place free
  EXPECT_EQ(gate.inside(), 2u);
  // A cheap newcomer behind it takes the free place at once.
  Admission::Place cheap = gate.enter(within(1000ms));
  EXPECT_TRUE(cheap);
  waiters.add(1, Lane::kCheap);
  waiters.add(2, Lane::kCostly);
  // A cheap place given back goes to the cheap waiter, though a costly one came first.
  { Admission::Place gone = std::move(cheap); }
  ASSERT_TRUE(eventually([&] { return waiters.order().size() == 1; }));
  EXPECT_EQ(waiters.order(), (std::vector<int>{1}));
  // A costly place given back goes to the first costly waiter.
  { Admission::Place gone = std::move(c1); }
  ASSERT_TRUE(eventually([&] { return waiters.order().size() == 2; }));
  EXPECT_EQ(waiters.order(), (std::vector<int>{1, 0}));
}

TEST(Admission, AWaitEndsWithoutAPlaceWhenItsTimeIsUpOrItsCallerLeft) {
  struct Case {
    const char* name;
    std::chrono::milliseconds until;
    int abandonAfterChecks;  // -1: never
    Refusal expected;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"time up", 150ms, -1, Refusal::kTimedOut, 140ms, 1000ms},
      {"caller left", 5000ms, 3, Refusal::kAbandoned, 20ms, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission gate(1, 10);
    Admission::Place held = gate.enter();
    std::atomic<int> checks{0};
    Admission::Wait w = within(c.until);
    if (c.abandonAfterChecks >= 0) w.abandoned = [&] { return ++checks > c.abandonAfterChecks; };
    auto start = std::chrono::steady_clock::now();
    Admission::Place p = gate.enter(w);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(p);
    EXPECT_EQ(p.refusal(), c.expected);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(gate.queued(), 0u) << "it left the queue";
    EXPECT_EQ(gate.inside(), 1u);
  }
}

}  // namespace
}  // namespace tarn
