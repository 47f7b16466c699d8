#include "search/fanout.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/config.h"
#include "base/files.h"
#include "base/log.h"
#include "db/db.h"

namespace tarn {
namespace {

// Replicas listen on the standard port; a port inside `serverIP` is not honoured.
constexpr unsigned kReplicaPort = 3306;

constexpr std::string_view kFailureMarker = "e";

// What a task does before the hand-over: its answer, with the handle left open in db,
// since it is closed only once the answer has been taken.
std::string runReplicaStatement(const DbSettings& con, const Statement& sqlQuery,
                                std::unique_ptr<Connection>& db) {
  // The client takes a host name as a C string: an address holding a NUL byte names
  // no server this task could reach.
  if (con.host.find('\0') != std::string::npos) return std::string(kFailureMarker);
  std::string error;
  db = Connection::open(con, error);
  if (!db) {
    logLine(oneLine("replica " + con.host + ": " + error));
    return std::string(kFailureMarker);
  }
  // The ping's outcome decides nothing: an unreachable server fails the statement.
  std::string pingError;
  (void)db->ping(pingError);
  auto rows = db->execute(sqlQuery, error);
  if (!rows) {
    writeStdout(error);
    return std::string(kFailureMarker);
  }
  std::string answer;
  std::vector<std::string> columns;
  while (rows->next(columns, error) == Rows::Fetch::Row && !columns.empty()) {
    answer += ',';
    answer += columns.front();
  }
  return answer;
}

// One task: exactly one answer on idListChan, then the handle is closed. The share's id
// range travels with the task but limits nothing.
void distributedQuery(DbSettings con, Statement sqlQuery, [[maybe_unused]] std::string startID,
                      [[maybe_unused]] std::string endID, HandOver& idListChan) {
  std::unique_ptr<Connection> db;
  std::string answer;
  try {
    answer = runReplicaStatement(con, sqlQuery, db);
  } catch (const std::exception& e) {
    // The handler waits for this queue whatever happened here.
    logLine(oneLine("replica " + con.host + ": " + e.what()));
    answer = std::string(kFailureMarker);
  } catch (...) {
    logLine(oneLine("replica " + con.host + ": unknown failure"));
    answer = std::string(kFailureMarker);
  }
  idListChan.send(std::move(answer));
  if (db) db->close();
}

// The tasks of one fan-out. Whatever way the fan-out ends, every started task has its
// answer taken and is joined before this goes away, so no task outlives the request.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Reached with answers still untaken only when the fan-out failed half-way.
  ~Tasks() {
    for (; taken_ < tasks_.size(); ++taken_)
      if (tasks_[taken_]->started) (void)tasks_[taken_]->idListChan.take();
    joinAll();
  }

  void start(DbSettings con, Statement sqlQuery, std::string startID, std::string endID) {
    tasks_.push_back(std::make_unique<Task>());
    Task& task = *tasks_.back();
    const std::string host = con.host;  // con is moved into the thread's arguments
    try {
      task.thread = std::thread(distributedQuery, std::move(con), std::move(sqlQuery),
                                std::move(startID), std::move(endID), std::ref(task.idListChan));
    } catch (const std::system_error& e) {
      // No thread to be had: this replica counts as failed.
      logLine(oneLine("cannot start a thread for replica " + host + ": " + e.what()));
      task.started = false;
    }
  }

  // The answers in start order, each taken from its queue; then every task is joined.
  std::vector<std::string> takeAll() {
    std::vector<std::string> answers;
    answers.reserve(tasks_.size() - taken_);
    for (; taken_ < tasks_.size(); ++taken_) {
      Task& task = *tasks_[taken_];
      answers.push_back(task.started ? task.idListChan.take() : std::string(kFailureMarker));
    }
    joinAll();
    return answers;
  }

 private:
  void joinAll() {
    for (auto& task : tasks_)
      if (task->thread.joinable()) task->thread.join();
  }

  struct Task {
    HandOver idListChan;
    std::thread thread;
    bool started = true;
  };
  std::vector<std::unique_ptr<Task>> tasks_;
  size_t taken_ = 0;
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
  // A reach past the 64-bit range is no page: the server refuses a negative limit.
  p.repLim = offsetInt > std::numeric_limits<int64_t>::max() - limInt ? -1 : limInt + offsetInt;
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

void HandOver::send(std::string text) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !full_; });
  text_ = std::move(text);
  full_ = true;
  const uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine; });
}

std::string HandOver::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_; });
  std::string text = std::move(text_);
  full_ = false;
  ++taken_;
  cv_.notify_all();
  return text;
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
  // A replica that never answers fails its task instead of holding the search.
  replica.connectTimeoutSeconds = wholeSeconds(config().replicaConnectTimeoutSeconds);
  replica.readTimeoutSeconds = wholeSeconds(config().replicaReadTimeoutSeconds);

  // Every task starts before any answer is taken; the answers then come in line order.
  Tasks tasks;
  forEachServer(*list, [&](std::string_view server) {
    const std::optional<ReplicaLine> line = parseReplicaLine(server);
    if (!line) return;
    DbSettings con = replica;
    con.host = std::string(line->serverIP);
    tasks.start(std::move(con), replicaIdStatement(line->shard, repLimStr, repOffsetStr, sq),
                std::string(line->startID), std::string(line->endID));
    ++out.serverCount;
  });
  judgeJoined(joinAnswers(tasks.takeAll()), out);
  return out;
}

}  // namespace tarn
