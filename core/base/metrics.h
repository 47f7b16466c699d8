// The server's metrics and their text in the Prometheus text exposition format
// (version 0.0.4). Every counter is an atomic, so counting costs a request one add and
// never a lock, except the few counters with labels, which take a short one. Safe from
// any thread; the text is a consistent snapshot of each metric, not of all together.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// The upper bounds, in seconds, of the latency histograms' buckets; +Inf follows.
inline constexpr std::array<double, 14> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,    0.25,  0.5,    1,     2.5,  5,     10};

class Histogram {
 public:
  // Counts one observation of this many seconds.
  void observe(double seconds);

  struct Snapshot {
    std::array<uint64_t, kLatencyBuckets.size() + 1> buckets{};  // per bucket, not cumulative; the last is +Inf
    uint64_t count = 0;
    double sum = 0;  // seconds
  };
  [[nodiscard]] Snapshot snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// A counter per set of label values. The sets are few (routes, statuses, outcomes);
// past kMaxSeries, new sets count under the value "other" in every label.
class LabeledCounter {
 public:
  static constexpr size_t kMaxSeries = 512;
  void add(const std::vector<std::string>& values, uint64_t n = 1);
  [[nodiscard]] std::map<std::vector<std::string>, uint64_t> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t> series_;
};

struct Metrics {
  LabeledCounter requests;             // route, status
  Histogram requestSeconds;            // head read to answer sent
  Histogram searchStatementSeconds;    // the local search statement and its rows
  LabeledCounter replicaTasks;         // outcome: "ids", "none" or "failed"
  std::atomic<int64_t> openConnections{0};
  std::atomic<int64_t> searchesRunning{0};
  std::atomic<int64_t> searchesWaiting{0};
  std::atomic<uint64_t> searchesTurnedAway{0};
  std::atomic<uint64_t> templateCacheHits{0};
  std::atomic<uint64_t> templateCacheLoads{0};
  std::atomic<uint64_t> accessLogDropped{0};
};

// The metrics of this process.
[[nodiscard]] Metrics& metrics();

// The whole exposition text of m: HELP and TYPE lines, then the samples, each metric
// under a name beginning "tarn_".
[[nodiscard]] std::string metricsText(const Metrics& m);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
[[nodiscard]] std::string escapeLabelValue(std::string_view value);

}  // namespace tarn
