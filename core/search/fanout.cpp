#include "search/fanout.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/metrics.h"
#include "db/db.h"

namespace tarn {
namespace {

// Replicas listen on the standard port; a port inside `serverIP` is not honoured.
constexpr unsigned kReplicaPort = 3306;

constexpr std::string_view kFailureMarker = "e";

std::atomic<void (*)()> taskStartHook{nullptr};

// Replica tasks alive across all searches. Each holds a socket, so together
// they stay within half of the quarter of descriptors that the connection cap keeps
// back for the databases, however many searches fan out at once.
class ReplicaBudget {
 public:
  [[nodiscard]] bool take() {
    if (used_.fetch_add(1) < limit()) return true;
    used_.fetch_sub(1);
    return false;
  }
  void give() { used_.fetch_sub(1); }
  [[nodiscard]] static long limit() {
    static const long cap = [] {
      rlimit lim{};
      if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024L;
      return std::max(16L, static_cast<long>(lim.rlim_cur / 8));
    }();
    return cap;
  }

 private:
  std::atomic<long> used_{0};
};

ReplicaBudget& replicaBudget() {
  static ReplicaBudget& b = *new ReplicaBudget;
  return b;
}

// A task's share of the budget, given back when the task ends.
class ReplicaSlot {
 public:
  ReplicaSlot() = default;
  explicit ReplicaSlot(bool held) : held_(held) {}
  ReplicaSlot(ReplicaSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ReplicaSlot& operator=(ReplicaSlot&&) = delete;
  ~ReplicaSlot() { release(); }
  void release() {
    if (std::exchange(held_, false)) replicaBudget().give();
  }

 private:
  bool held_ = false;
};

// One task, distributedQuery: the replica id statement on one line's server, carried
// by the search's own thread beside the other lines' tasks.
class Task {
 public:
  // Starts the task; when it cannot be started, for whatever reason, it has failed at once.
  Task(const DbSettings& con, StatementDeadlines deadlines, Statement sqlQuery, ReplicaSlot slot)
      : host_(con.host), slot_(std::move(slot)) {
    // The client takes a host name as a C string: an address holding a NUL byte names
    // no server this task could reach.
    if (con.host.find('\0') != std::string::npos) return;
    try {
      if (void (*hook)() = taskStartHook.load()) hook();
      std::string error;
      db_ = PendingStatement::start(con, deadlines, std::move(sqlQuery), error);
      if (!db_) logLine(oneLine("replica " + host_ + ": " + error));
    } catch (const std::exception& e) {
      logLine(oneLine("cannot start the task for replica " + host_ + ": " + e.what()));
    } catch (...) {
      logLine(oneLine("cannot start the task for replica " + host_));
    }
  }
  // A line past the replica budget: it counts as failed and never runs.
  Task() = default;

  [[nodiscard]] bool running() const { return db_ && db_->state() == PendingStatement::State::Running; }
  [[nodiscard]] PendingStatement* statement() const { return db_.get(); }

  // The task's answer, once it no longer runs; then its session is closed and its share
  // of the budget given back. A failed statement's text goes to standard output.
  [[nodiscard]] std::string take() {
    std::string answer = answerOf();
    db_.reset();
    slot_.release();
    return answer;
  }

 private:
  [[nodiscard]] std::string answerOf() const {
    if (!db_) return std::string(kFailureMarker);
    if (db_->state() != PendingStatement::State::Done) {
      writeStdout(db_->error());
      return std::string(kFailureMarker);
    }
    std::string answer;
    for (const std::vector<std::string>& columns : db_->rows()) {
      if (columns.empty()) return std::string(kFailureMarker);
      answer += ',';
      answer += columns.front();
    }
    return answer;
  }

  std::string host_;
  ReplicaSlot slot_;
  std::unique_ptr<PendingStatement> db_;
};

// The client counts time-outs in whole seconds; a fraction rounds up, so no setting
// above zero turns the limit off.
[[nodiscard]] unsigned wholeSeconds(double seconds) {
  if (seconds <= 0) return 0;
  if (seconds >= 86400) return 86400;
  return static_cast<unsigned>(std::ceil(seconds));
}

// Calls fn with every line of a replica list in order: one trailing line feed dropped,
// the rest split at every line feed. The lines are visited, not stored, since a list of
// millions of empty lines is still a readable list.
template <class Fn>
void forEachServer(std::string_view list, Fn&& fn) {
  if (!list.empty() && list.back() == '\n') list.remove_suffix(1);
  for (;;) {
    size_t lf = list.find('\n');
    fn(list.substr(0, lf));
    if (lf == std::string_view::npos) return;
    list.remove_prefix(lf + 1);
  }
}

}  // namespace

void setTaskStartHook(void (*hook)()) { taskStartHook.store(hook); }

std::optional<std::string> readReplicaList(const std::string& path) {
  std::string text, reason;
  if (!readBoundedFile(path, kMaxReplicaListBytes, text, reason)) return std::nullopt;
  return text;
}

std::vector<std::string_view> splitServers(std::string_view list) {
  std::vector<std::string_view> servers;
  forEachServer(list, [&](std::string_view server) { servers.push_back(server); });
  return servers;
}

std::optional<ReplicaLine> parseReplicaLine(std::string_view server) {
  std::string_view fields[4];
  for (size_t i = 0; i < 4; ++i) {
    size_t comma = server.find(',');
    if ((i < 3) == (comma == std::string_view::npos)) return std::nullopt;
    fields[i] = server.substr(0, comma);
    if (comma != std::string_view::npos) server.remove_prefix(comma + 1);
  }
  return ReplicaLine{fields[0], fields[1], fields[2], fields[3]};
}

ReplicaPaging replicaPaging(int64_t numServers, int64_t limInt, int64_t offsetInt) {
  if (numServers < 1) numServers = 1;
  ReplicaPaging p;
  p.repLim = numServers < limInt ? limInt / numServers : 1;
  p.repOffset = offsetInt / numServers;
  // |repOffset * numServers| never exceeds |offsetInt|, so this cannot overflow.
  p.rangeOffset = offsetInt - p.repOffset * numServers;
  return p;
}

ReplicaPaging relevancePaging(int64_t limInt, int64_t offsetInt) {
  ReplicaPaging p;
  // A replica ranks by its own share's word counts, which differ a little from the
  // whole index's, so it gives twice the page's reach for the id-list statement to
  // rank. A reach past the 64-bit range is no page: the server refuses a negative limit.
  p.repLim = offsetInt > (std::numeric_limits<int64_t>::max() - 2 * limInt) / 2 ? -1 : 2 * (limInt + offsetInt);
  p.rangeOffset = offsetInt;
  return p;
}

bool isWellFormedAnswer(std::string_view answer) {
  if (answer.empty() || answer == kFailureMarker) return true;
  if (answer.front() != ',') return false;
  bool needDigit = false;  // right after a comma
  for (char c : answer) {
    if (c == ',') {
      if (needDigit) return false;
      needDigit = true;
    } else if (isAsciiDigit(c)) {
      needDigit = false;
    } else {
      return false;
    }
  }
  return !needDigit;
}

std::string joinAnswers(const std::vector<std::string>& answers) {
  std::string joined;
  for (const std::string& answer : answers) joined += isWellFormedAnswer(answer) ? std::string_view(answer) : kFailureMarker;
  return joined;
}

void judgeJoined(std::string_view joined, FanoutOutcome& outcome) {
  if (joined.empty()) {
    outcome.noresults = true;
  } else if (joined.find('e') != std::string_view::npos) {
    outcome.repsearchfail = true;
  } else {
    outcome.idList = std::string(joined.substr(1));  // the comma before the first id
  }
}

FanoutOutcome fanOut(const SearchQuery& sq, int64_t limInt, int64_t offsetInt) {
  FanoutOutcome out;
  const std::optional<std::string> list = readReplicaList("res.csv");
  if (!list || list->size() < 2) return out;
  out.noservers = false;

  // Every usable line costs a thread and a connection: a list beyond the bound counts
  // as unreadable.
  int64_t usable = 0;
  forEachServer(*list, [&](std::string_view server) {
    ++out.numServers;
    if (parseReplicaLine(server)) ++usable;
  });
  if (usable > config().maxReplicaLines) {
    logLine("res.csv lists " + std::to_string(usable) + " usable lines, more than " +
            std::to_string(config().maxReplicaLines) + "; searching the local index");
    return FanoutOutcome{};
  }
  // Under the relevance ranking every replica gives its best rows up to the page's end,
  // so the page of the union is the page the whole index gives.
  const ReplicaPaging paging = config().ranking == Ranking::Relevance
                                   ? relevancePaging(limInt, offsetInt)
                                   : replicaPaging(out.numServers, limInt, offsetInt);
  out.rangeOffset = paging.rangeOffset;
  const std::string repLimStr = std::to_string(paging.repLim);
  const std::string repOffsetStr = std::to_string(paging.repOffset);

  DbSettings replica;
  replica.port = kReplicaPort;
  replica.user = config().replicaUser;
  replica.password = config().replicaPassword;
  // A replica that never answers, or trickles, fails its task instead of holding the
  // search: connect and greeting within one deadline, each whole answer within another.
  // The client's own time-outs per read stay behind them.
  replica.connectTimeoutSeconds = wholeSeconds(config().replicaConnectTimeoutSeconds);
  replica.readTimeoutSeconds = wholeSeconds(config().replicaReadTimeoutSeconds);
  const StatementDeadlines deadlines{config().replicaConnectTimeoutSeconds, config().replicaReadTimeoutSeconds};

  // Every task starts before any answer is taken; the answers then come in line order.
  // The tasks go, sessions closed, before the search goes on, whatever way this ends.
  std::vector<Task> tasks;
  tasks.reserve(static_cast<size_t>(usable));
  int64_t skipped = 0;
  // Each search's fair share of the budget, so that a full set of searches fits in it.
  const int64_t perSearch = std::max<int64_t>(16, ReplicaBudget::limit() / std::max(1L, config().maxSearches));
  forEachServer(*list, [&](std::string_view server) {
    const std::optional<ReplicaLine> line = parseReplicaLine(server);
    if (!line) return;
    ++out.serverCount;
    if (out.serverCount > perSearch || !replicaBudget().take()) {
      ++skipped;
      tasks.emplace_back();
      return;
    }
    ReplicaSlot slot(true);
    DbSettings con = replica;
    con.host = std::string(line->serverIP);
    // The share's id range (startID, endID) limits nothing: the statement alone does.
    tasks.emplace_back(con, deadlines, replicaIdStatement(line->shard, repLimStr, repOffsetStr, sq), std::move(slot));
  });
  if (skipped > 0)
    logLine("replica tasks at their limit (" + std::to_string(perSearch) + " a search, " +
            std::to_string(ReplicaBudget::limit()) + " in all): " + std::to_string(skipped) +
            " line(s) of this search count as failed");

  // One thread carries every task: it waits on all their sockets at once, and takes each
  // answer, closing that task's session, as soon as the lines before it have answered.
  std::vector<PendingStatement*> statements;
  statements.reserve(tasks.size());
  for (const Task& task : tasks) statements.push_back(task.statement());
  std::vector<std::string> answers;
  answers.reserve(tasks.size());
  while (answers.size() < tasks.size()) {
    Task& next = tasks[answers.size()];
    if (next.running()) {
      waitForAny(statements);
    } else {
      statements[answers.size()] = nullptr;
      answers.push_back(next.take());
    }
  }
  for (const std::string& answer : answers) {
    bool failed = answer == kFailureMarker || !isWellFormedAnswer(answer);
    metrics().replicaTasks.add({failed ? "failed" : answer.empty() ? "none" : "ids"});
  }
  judgeJoined(joinAnswers(answers), out);
  return out;
}

}  // namespace tarn
