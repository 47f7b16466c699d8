// The database floor of a search: what one search costs the index database alone.
// Each worker does what Tarn's search handler does with the database and nothing
// else: opens a connection, pings, runs the local search statement Tarn would run for
// the query (built by Tarn's own directive reader, word analysis and statement
// builder, as a server-side prepared statement with every value bound), reads every
// row as text and closes. No HTTP, no templates, no snippets.
//
//   floor --queries FILE --connections N --seconds S [--host H] [--user U]
//         [--password P]                 load: prints one RESULT line (a JSON object)
//   floor --queries FILE --check ...     prints each query's row count and ids
//   floor --queries FILE --medians R ... runs each query R times, one after another,
//                                        and prints its median and worst in ms
//   floor --queries FILE --sql ...       prints each query's statement as SQL for the
//                                        command-line client (values as hex literals,
//                                        bound by EXECUTE ... USING), to time or ANALYZE
//   --next-page                          runs, in place of each search, the count of
//                                        matches the results page adds after a full
//                                        first page (is there a 13th match?)
//
// FILE holds one query text (the `q` value as typed) a line. --plan
// plain|tiered|tiered-newest picks the statement shape (default: TARN_PLAN, else
// tiered), --ranking branches|relevance the order (default: TARN_RANKING, else
// branches; the plan shapes the branches only). The password defaults to
// TARN_DB_PASSWORD.
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "search/query.h"
#include "search/statements.h"
#include "search/words.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string queries;
  std::string host = "127.0.0.1";
  std::string user = "guest";
  std::string password;
  unsigned connections = 1;
  double seconds = 5;
  bool check = false;
  bool sql = false;
  unsigned medians = 0;
  bool nextPage = false;
  tarn::SearchPlan plan = tarn::SearchPlan::Tiered;
  tarn::Ranking ranking = tarn::Ranking::Branches;
};

const char* planName(tarn::SearchPlan plan) {
  switch (plan) {
    case tarn::SearchPlan::Plain: return "plain";
    case tarn::SearchPlan::TieredNewest: return "tiered-newest";
    case tarn::SearchPlan::Tiered: break;
  }
  return "tiered";
}

// The plan of a name as TARN_PLAN and --plan spell it, if it is one.
std::optional<tarn::SearchPlan> planNamed(std::string_view name) {
  for (tarn::SearchPlan p : {tarn::SearchPlan::Plain, tarn::SearchPlan::Tiered, tarn::SearchPlan::TieredNewest})
    if (name == planName(p)) return p;
  return std::nullopt;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "floor: %s\nusage: floor --queries FILE (--check | --connections N --seconds S) "
               "[--host H] [--user U] [--password P] [--plan plain|tiered|tiered-newest] "
               "[--ranking branches|relevance]\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* pw = std::getenv("TARN_DB_PASSWORD")) o.password = pw;
  if (const char* env = std::getenv("TARN_PLAN"))
    if (const std::optional<tarn::SearchPlan> plan = planNamed(env)) o.plan = *plan;
  if (const char* ranking = std::getenv("TARN_RANKING"); ranking && std::string(ranking) == "relevance")
    o.ranking = tarn::Ranking::Relevance;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "--queries") o.queries = value();
    else if (a == "--host") o.host = value();
    else if (a == "--user") o.user = value();
    else if (a == "--password") o.password = value();
    else if (a == "--connections") o.connections = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--check") o.check = true;
    else if (a == "--sql") o.sql = true;
    else if (a == "--medians") o.medians = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--next-page") o.nextPage = true;
    else if (a == "--ranking") {
      std::string ranking = value();
      if (ranking != "branches" && ranking != "relevance") usage("--ranking is branches or relevance");
      o.ranking = ranking == "relevance" ? tarn::Ranking::Relevance : tarn::Ranking::Branches;
    }
    else if (a == "--plan") {
      const std::optional<tarn::SearchPlan> plan = planNamed(value());
      if (!plan) usage("--plan is plain, tiered or tiered-newest");
      o.plan = *plan;
    }
    else usage(("unknown argument " + a).c_str());
  }
  if (o.queries.empty()) usage("--queries is required");
  if (o.connections == 0) usage("--connections must be positive");
  return o;
}

// The statement Tarn's handler runs for q on page 1 with the preferences of a visitor
// without a cookie (work-safe on, plain-HTTP filter off) and no replicas.
tarn::SearchStatement statementFor(const std::string& q, const Options& o) {
  bool filterHTTPS = false;
  tarn::SearchQuery sq = tarn::readDirectives(q, true, filterHTTPS);
  tarn::analyseWords(sq);
  if (o.nextPage) {
    if (auto count = tarn::localMatchCount(sq, tarn::kPageSize + 1, o.ranking)) return *count;
    usage("--next-page counts the branches' matches; the relevance ranking has no such count");
  }
  return tarn::localStatement(sq, tarn::FanoutOutcome{}, "12", "0", o.plan, o.ranking);
}

// One search on a connection of its own; the number of rows, or -1 with error set.
// The first column of each row (the id) is appended to ids when ids is given.
long searchOnce(const Options& o, const tarn::SearchStatement& st, std::string& error, std::string* ids = nullptr) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    error = "mysql_init failed";
    return -1;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  long rows = -1;
  MYSQL_STMT* stmt = nullptr;
  MYSQL_RES* meta = nullptr;
  do {
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), "tarn", 3306, nullptr, 0) ||
        mysql_ping(m) != 0) {
      error = mysql_error(m);
      break;
    }
    stmt = mysql_stmt_init(m);
    if (!stmt || mysql_stmt_prepare(stmt, st.text.data(), st.text.size()) != 0) {
      error = stmt ? mysql_stmt_error(stmt) : mysql_error(m);
      break;
    }
    std::vector<MYSQL_BIND> params(st.params.size());
    std::vector<unsigned long> lengths(st.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      std::memset(&params[i], 0, sizeof(MYSQL_BIND));
      lengths[i] = st.params[i].size();
      params[i].buffer_type = MYSQL_TYPE_STRING;
      params[i].buffer = const_cast<char*>(st.params[i].data());
      params[i].buffer_length = lengths[i];
      params[i].length = &lengths[i];
    }
    if ((!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) || mysql_stmt_execute(stmt) != 0) {
      error = mysql_stmt_error(stmt);
      break;
    }
    meta = mysql_stmt_result_metadata(stmt);
    size_t n = meta ? mysql_num_fields(meta) : 0;
    // Every column read as text at its full length, as Tarn reads it.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> buffers(n, std::string(512, '\0'));
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    auto bindAll = [&] {
      for (size_t i = 0; i < n; ++i) {
        std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = buffers[i].size();
        binds[i].length = &lens[i];
        binds[i].is_null = &nulls[i];
        binds[i].error = &errs[i];
      }
      return n == 0 || mysql_stmt_bind_result(stmt, binds.data()) == 0;
    };
    if (!bindAll()) {
      error = mysql_stmt_error(stmt);
      break;
    }
    rows = 0;
    std::vector<std::string> columns(n);
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // A statement ended while its rows stream (a time limit, KILL QUERY) is a failure.
      if (rc == 1) {
        error = mysql_stmt_error(stmt);
        rows = -1;
        break;
      }
      bool grew = false;
      for (size_t i = 0; i < n; ++i) {
        if (lens[i] > buffers[i].size()) {
          buffers[i].resize(lens[i]);
          grew = true;
          MYSQL_BIND one = binds[i];
          one.buffer = buffers[i].data();
          one.buffer_length = lens[i];
          mysql_stmt_fetch_column(stmt, &one, static_cast<unsigned>(i), 0);
        }
        columns[i].assign(buffers[i].data(), nulls[i] ? 0 : lens[i]);
      }
      if (grew) bindAll();
      if (ids && n > 0) {
        if (!ids->empty()) ids->push_back(',');
        ids->append(columns[0]);
      }
      ++rows;
    }
  } while (false);
  if (meta) mysql_free_result(meta);
  if (stmt) mysql_stmt_close(stmt);
  mysql_close(m);
  return rows;
}

// A text as a literal the server reads back byte for byte, whatever it holds.
std::string hexLiteral(const std::string& text) {
  std::string out = "CONVERT(X'";
  for (unsigned char c : text) {
    out.push_back(tarn::lowerHexDigit(c >> 4));
    out.push_back(tarn::lowerHexDigit(c & 15));
  }
  return out + "' USING utf8mb4)";
}

// The statement as the client runs it: prepared from a variable, its values bound.
void printSql(const std::string& q, const tarn::SearchStatement& st) {
  std::printf("-- %s\nSET @floor_text = %s", q.c_str(), hexLiteral(st.text).c_str());
  for (size_t i = 0; i < st.params.size(); ++i) std::printf(", @floor_%zu = %s", i, hexLiteral(st.params[i]).c_str());
  std::printf(";\nPREPARE floor_statement FROM @floor_text;\nEXECUTE floor_statement");
  for (size_t i = 0; i < st.params.size(); ++i) std::printf("%s@floor_%zu", i == 0 ? " USING " : ", ", i);
  std::printf(";\nDEALLOCATE PREPARE floor_statement;\n");
}

std::vector<std::string> readQueries(const std::string& path) {
  std::ifstream in(path);
  if (!in) usage(("cannot read " + path).c_str());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  if (out.empty()) usage("the query file is empty");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  mysql_library_init(0, nullptr, nullptr);
  std::vector<std::string> queries = readQueries(o.queries);
  std::vector<tarn::SearchStatement> statements;
  for (const auto& q : queries) statements.push_back(statementFor(q, o));

  if (o.sql) {
    for (size_t i = 0; i < queries.size(); ++i) printSql(queries[i], statements[i]);
    return 0;
  }

  if (o.medians > 0) {
    // One query at a time on an idle server: what a single search costs the database.
    double sum = 0;
    std::vector<double> all;
    for (size_t i = 0; i < queries.size(); ++i) {
      std::vector<double> ms;
      std::string error;
      long rows = 0;
      for (unsigned r = 0; r < o.medians; ++r) {
        auto t0 = Clock::now();
        rows = searchOnce(o, statements[i], error);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      const double median = ms[ms.size() / 2];
      sum += median;
      all.push_back(median);
      std::printf("MEDIAN\t%s\t%.2f\t%.2f\t%ld%s\n", queries[i].c_str(), median, ms.back(), rows,
                  rows < 0 ? ("\t" + error).c_str() : "");
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "MEDIANS {\"plan\": \"%s\", \"queries\": %zu, \"sum_ms\": %.1f, \"median_ms\": %.2f, \"worst_ms\": %.1f, "
        "\"ranking\": \"%s\"}\n",
        o.nextPage ? "next-page" : planName(o.plan), all.size(), sum,
        all[all.size() / 2], all.back(), o.ranking == tarn::Ranking::Relevance ? "relevance" : "branches");
    return 0;
  }

  if (o.check) {
    // Every query on a connection of its own at once; printed in the file's order.
    std::vector<std::string> lines(queries.size());
    std::atomic<int> failed{0};
    std::vector<std::thread> checks;
    for (size_t i = 0; i < queries.size(); ++i) {
      checks.emplace_back([&, i] {
        std::string error, ids;
        long rows = searchOnce(o, statements[i], error, &ids);
        if (rows < 0) {
          ++failed;
          lines[i] = queries[i] + "\tFAILED\t" + error;
        } else {
          lines[i] = queries[i] + "\t" + std::to_string(rows) + "\t" + ids;
        }
      });
    }
    for (auto& c : checks) c.join();
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return failed ? 1 : 0;
  }

  // As wrk counts them: the searches that end within the window, over the window.
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::vector<double>> latencies(o.connections);
  std::atomic<long> errors{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < o.connections; ++t) {
    workers.emplace_back([&, t] {
      // Workers start at different places in the list, as wrk's connections do.
      size_t next = (t * 7) % statements.size();
      std::string error;
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        long rows = searchOnce(o, statements[next], error);
        auto t1 = Clock::now();
        if (t1 > deadline) break;
        if (rows < 0) ++errors;
        latencies[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        next = (next + 1) % statements.size();
      }
    });
  }
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(deadline - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // The percentiles as wrk computes its own, so the two compare: wrk adds, for every
  // request slower than twice the mean interval between one connection's requests,
  // the samples of the requests that a steady client would have sent meanwhile.
  std::map<uint64_t, uint64_t> hist;
  for (double l : all) ++hist[static_cast<uint64_t>(l)];
  uint64_t count = all.size();
  const uint64_t perConnection = all.size() / o.connections;
  if (perConnection > 0) {
    const int64_t expected = static_cast<int64_t>(elapsed * 1e6) / static_cast<int64_t>(perConnection);
    std::map<uint64_t, uint64_t> added;
    for (auto [n, c] : hist) {
      if (static_cast<int64_t>(n) < expected * 2) continue;
      for (int64_t m = static_cast<int64_t>(n) - expected; m > expected; m -= expected) {
        added[static_cast<uint64_t>(m)] += c;
        count += c;
      }
    }
    for (auto [n, c] : added) hist[n] += c;
  }
  auto pct = [&](double p) -> double {
    const uint64_t rank = static_cast<uint64_t>(std::llround(p / 100.0 * static_cast<double>(count) + 0.5));
    uint64_t total = 0;
    for (auto [n, c] : hist) {
      total += c;
      if (total >= rank) return static_cast<double>(n);
    }
    return 0.0;
  };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf(
      "RESULT {\"requests\": %zu, \"seconds\": %.3f, \"errors\": %ld, \"p50_us\": %.0f, \"p99_us\": %.0f, "
      "\"client_cpu_ms\": %.0f}\n",
      all.size(), elapsed, errors.load(), pct(50), pct(99), cpuMs);
  mysql_library_end();
  return 0;
}
