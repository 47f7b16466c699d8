/*
 * Collects counts and durations while the server runs and renders them as text on request. Code
 * that counts reaches the shared object through metrics(). Histograms take relaxed atomic adds,
 * while labeled counters lock a map. metricsText then walks that object in a fixed order: each
 * metric gets its head, then its samples, built from a snapshot so that formatting holds no lock.
 */
#include "base/metrics.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tarn {
namespace {

// Shortest fixed-point text that reads back as the same double ("0.0005", not
// "5e-04"); "+Inf" for infinity.
[[nodiscard]] std::string number(double v) {
  // to_chars would spell infinity "inf"; the bound of the last histogram bucket comes through
  // here.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation needs up to 309 digits for the largest double and some 330 characters for the
  // smallest, so 400 holds every finite value.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// help is written as it stands, so it must hold no line feed or backslash.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// labels is the ready text between the braces, its values already escaped; without labels the
// braces are left out as well.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void scalar(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string value) {
  head(out, name, type, help);
  sample(out, name, "", value);
}

void labeled(std::string& out, std::string_view name, std::string_view help, const LabeledCounter& c,
             const std::vector<std::string_view>& labelNames) {
  head(out, name, "counter", help);
  // A counter that has no series yet gives its HELP and TYPE lines alone.
  for (const auto& [values, n] : c.snapshot()) {
    std::string labels;
    // Names and values pair up by position, and the shorter list ends the loop: {"route","status"}
    // with {"/x","200"} gives route="/x",status="200".
    for (size_t i = 0; i < labelNames.size() && i < values.size(); ++i) {
      if (i) labels.push_back(',');
      labels.append(labelNames[i]).append("=\"").append(escapeLabelValue(values[i])).append("\"");
    }
    sample(out, name, labels, std::to_string(n));
  }
}

void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  head(out, name, "histogram", help);
  Histogram::Snapshot s = h.snapshot();
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    // The format wants each bucket to include all smaller ones: stored counts 2, 0, 3 go out as 2,
    // 2, 5.
    cumulative += s.buckets[i];
    double le = i < kLatencyBuckets.size() ? kLatencyBuckets[i] : INFINITY;
    sample(out, bucket, "le=\"" + number(le) + "\"", std::to_string(cumulative));
  }
  sample(out, std::string(name) + "_sum", "", number(s.sum));
  // The running total now equals the +Inf bucket, as the format requires of _count.
  sample(out, std::string(name) + "_count", "", std::to_string(cumulative));
}

}  // namespace

void Histogram::observe(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(seconds >= 0)) seconds = 0;
  // Bounds are inclusive: 0.005 and 0.003 both land in index 3 (bound 0.005), and anything above
  // 10 ends at index 14, the +Inf slot.
  size_t i = 0;
  while (i < kLatencyBuckets.size() && seconds > kLatencyBuckets[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so that an integer add is enough. The cap of 1e9 seconds
  // also catches infinity and keeps the product at 1e18, within 64 bits.
  sumNanos_.fetch_add(static_cast<uint64_t>(std::min(seconds, 1e9) * 1e9), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // Summed from the values just copied, not from a counter of its own, so count agrees with the
    // buckets of this snapshot.
    s.count += s.buckets[i];
  }
  s.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void LabeledCounter::add(const std::vector<std::string>& values, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  // Sets already known keep counting at the limit; only a new one is redirected. With 512 series,
  // {"/new","404"} counts under {"other","other"}, which becomes entry 513; try_emplace leaves its
  // count alone when it exists.
  if (it == series_.end() && series_.size() >= kMaxSeries) {
    it = series_.try_emplace(std::vector<std::string>(values.size(), "other"), 0).first;
  } else if (it == series_.end()) {
    it = series_.emplace(values, 0).first;
  }
  it->second += n;
}

std::map<std::vector<std::string>, uint64_t> LabeledCounter::snapshot() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released, so callers can walk it while others add.
  return series_;
}

Metrics& metrics() {
  // Counted into by detached connection threads until the very end: never destroyed.
  static Metrics& m = *new Metrics;
  return m;
}

// Works in one pass, so the backslashes it adds are not escaped again: a"b becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string metricsText(const Metrics& m) {
  std::string out;
  // The label names must stand in the order in which the values are passed to add.
  labeled(out, "tarn_http_requests_total", "Requests answered, by route pattern and status.", m.requests,
          {"route", "status"});
  histogram(out, "tarn_http_request_duration_seconds", "Time from a request's head to its answer sent.",
            m.requestSeconds);
  histogram(out, "tarn_search_statement_duration_seconds",
            "Time of the local search statement, its rows read.", m.searchStatementSeconds);
  labeled(out, "tarn_replica_tasks_total", "Replica tasks by outcome: ids, none or failed.", m.replicaTasks,
          {"outcome"});
  scalar(out, "tarn_open_connections", "gauge", "Client connections open now.",
         std::to_string(m.openConnections.load()));
  scalar(out, "tarn_searches_running", "gauge", "Searches using the databases now.",
         std::to_string(m.searchesRunning.load()));
  scalar(out, "tarn_searches_waiting", "gauge", "Searches waiting for a place now.",
         std::to_string(m.searchesWaiting.load()));
  scalar(out, "tarn_searches_turned_away_total", "counter", "Searches answered 503: the queue was full, or their wait for a place ran out.",
         std::to_string(m.searchesTurnedAway.load()));
  scalar(out, "tarn_template_cache_hits_total", "counter", "Template uses served from the parsed cache.",
         std::to_string(m.templateCacheHits.load()));
  scalar(out, "tarn_template_cache_loads_total", "counter", "Template files read and parsed.",
         std::to_string(m.templateCacheLoads.load()));
  scalar(out, "tarn_access_log_dropped_lines_total", "counter",
         "Access log lines dropped because the file could not keep up.", std::to_string(m.accessLogDropped.load()));
  return out;
}

}  // namespace tarn
