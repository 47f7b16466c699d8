/*
 * Checks the metrics text by reading it back, and the counters behind it. metricsText turns a
 * Metrics into text, parse checks that text line by line, and the tests then look up samples by
 * their full name with labels. Each test builds its own counters, so counts start from zero and
 * the tests do not depend on each other. The series limit and adds from several threads are
 * checked on snapshots instead of the text.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// The samples of an exposition text by "name{labels}", and the TYPE of each family;
// the test fails on a line that is neither a comment nor a well-formed sample, or on
// a sample whose family has no TYPE line before it.
struct Exposition {
  // The key is the name followed by the label block exactly as printed, so label order and
  // escaping matter in a lookup. A sample without labels has the bare name as its key.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
};

Exposition parse(const std::string& text) {
  Exposition e;
  // Group 1 is the name, group 2 the optional label block with its braces, group 3 the value.
  // Inside a label value a backslash may only start one of the escapes for a backslash, a quote or
  // a newline.
  static const std::regex kSample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*\})? (\S+)$)");
  static const std::regex kType(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$)");
  std::istringstream in(text);
  std::string line;
  // getline would accept a last line without its newline, so the ending is checked on its own.
  EXPECT_EQ(text.back(), '\n');
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kType)) {
      e.types[m[1]] = m[2];
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string name = m[1];
    // A histogram's TYPE line names the family, not its samples: "x_seconds_bucket" has to be
    // looked up as "x_seconds". The full name is tried first below, so a counter whose own name
    // ends in "_count" still passes.
    std::string family = std::regex_replace(name, std::regex("_(bucket|sum|count)$"), "");
    EXPECT_TRUE(e.types.count(name) || (e.types.count(family) && e.types[family] == "histogram")) << line;
    e.samples[name + std::string(m[2])] = m[3] == "+Inf" ? INFINITY : std::stod(m[3]);
  }
  return e;
}

TEST(MetricsText, EveryFamilyIsTypedAndStartsAtZero) {
  Metrics m;
  Exposition e = parse(metricsText(m));
  for (const char* name : {"tarn_open_connections", "tarn_searches_running", "tarn_searches_waiting",
                           "tarn_searches_turned_away_total", "tarn_template_cache_hits_total",
                           "tarn_template_cache_loads_total", "tarn_access_log_dropped_lines_total",
                           "tarn_http_request_duration_seconds_count", "tarn_search_statement_duration_seconds_count"}) {
    SCOPED_TRACE(name);
    // The presence check has to come first: operator[] would insert a missing name with the value
    // 0, and the next line would then pass.
    ASSERT_TRUE(e.samples.count(name));
    EXPECT_EQ(e.samples[name], 0);
  }
  EXPECT_EQ(e.types["tarn_http_requests_total"], "counter");
  EXPECT_EQ(e.types["tarn_replica_tasks_total"], "counter");
  EXPECT_EQ(e.types["tarn_http_request_duration_seconds"], "histogram");
  EXPECT_EQ(e.types["tarn_open_connections"], "gauge");
}

TEST(MetricsText, CountersMoveWithWhatIsCounted) {
  Metrics m;
  m.requests.add({"/", "200"});
  m.requests.add({"/", "200"});
  m.requests.add({"/json", "503"}, 3);
  m.replicaTasks.add({"failed"});
  m.openConnections += 4;
  m.openConnections -= 1;
  m.searchesTurnedAway += 2;
  m.accessLogDropped += 7;
  Exposition e = parse(metricsText(m));
  // The labels are printed in the order of the values given to add, route before status.
  EXPECT_EQ(e.samples[R"(tarn_http_requests_total{route="/",status="200"})"], 2);
  EXPECT_EQ(e.samples[R"(tarn_http_requests_total{route="/json",status="503"})"], 3);
  EXPECT_EQ(e.samples[R"(tarn_replica_tasks_total{outcome="failed"})"], 1);
  EXPECT_EQ(e.samples["tarn_open_connections"], 3);
  EXPECT_EQ(e.samples["tarn_searches_turned_away_total"], 2);
  EXPECT_EQ(e.samples["tarn_access_log_dropped_lines_total"], 7);
}

TEST(MetricsText, HistogramBucketsAreCumulativeUpToTheCount) {
  Metrics m;
  struct Case {
    double seconds;
  } cases[] = {{0}, {0.0005}, {0.0006}, {0.003}, {0.75}, {10}, {11}, {1e12}, {-1}, {NAN}};
  // Bucket bounds are inclusive and the counts add up. 0, 0.0005, -1 and NAN make 4 at "0.0005";
  // 0.0006 makes 5 at "0.001"; 0.003 makes 6 at "0.005"; 0.75 makes 7 at "1"; 10 makes 8 at "10".
  // 11 and 1e12 show up only in "+Inf", which equals the total of 10.
  for (const auto& c : cases) m.requestSeconds.observe(c.seconds);
  Exposition e = parse(metricsText(m));
  const std::string b = "tarn_http_request_duration_seconds_bucket";
  struct Want {
    const char* le;
    double count;
  } wants[] = {{"0.0005", 4}, {"0.001", 5}, {"0.0025", 5}, {"0.005", 6}, {"0.5", 6},
               {"1", 7},      {"10", 8},    {"+Inf", 10}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.le);
    EXPECT_EQ(e.samples[b + "{le=\"" + w.le + "\"}"], w.count);
  }
  EXPECT_EQ(e.samples["tarn_http_request_duration_seconds_count"], 10);
  // The values from 0 to 11 alone add up to 21.7541. A sum that had become NaN would fail, as a
  // comparison with NaN is false.
  EXPECT_GT(e.samples["tarn_http_request_duration_seconds_sum"], 21);
}

TEST(MetricsText, LabelValuesAreEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLabelValue(c.in), c.want);
    Metrics m;
    m.replicaTasks.add({c.in});
    Exposition e = parse(metricsText(m));
    EXPECT_EQ(e.samples["tarn_replica_tasks_total{outcome=\"" + c.want + "\"}"], 1);
  }
}

TEST(LabeledCounter, SeriesPastTheLimitCountAsOther) {
  LabeledCounter c;
  // The last ten label sets find the table full and share the one "other" series, hence kMaxSeries
  // + 1 series in all. A label set that already has a series keeps it, so the later add of "0"
  // brings that to 2.
  for (size_t i = 0; i < LabeledCounter::kMaxSeries + 10; ++i) c.add({std::to_string(i), "200"});
  c.add({"0", "200"});
  auto s = c.snapshot();
  EXPECT_EQ(s.size(), LabeledCounter::kMaxSeries + 1);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((s[{"other", "other"}]), 10u);
  EXPECT_EQ((s[{"0", "200"}]), 2u);
}

TEST(LabeledCounter, ConcurrentAddsAreAllCounted) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        m.requests.add({"/", "200"});
        m.requestSeconds.observe(0.002);
      }
    });
  // All threads must be joined before the snapshots, or the totals of 8 times 1000 would not be
  // final.
  for (auto& t : threads) t.join();
  EXPECT_EQ((m.requests.snapshot()[{"/", "200"}]), 8000u);
  EXPECT_EQ(m.requestSeconds.snapshot().count, 8000u);
}

}  // namespace
}  // namespace tarn
