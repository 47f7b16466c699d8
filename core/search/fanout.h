// The replica fan-out: reads res.csv, runs the replica id statement on every usable
// line's server, one task each, and joins their answers in line order.
//
// fanOut is called by the search handler on its own thread, which carries every task of
// the search (their sessions side by side on one poll loop), and blocks until each has
// answered; no task outlives the call. The other functions are pure
// pieces of it (except readReplicaList, which reads one file) and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/statements.h"

namespace tarn {

// Runs the fan-out for one request (blocking until every task has answered).
[[nodiscard]] FanoutOutcome fanOut(const SearchQuery& sq, int64_t limInt, int64_t offsetInt);

// For tests: hook runs just before each task starts, and whatever it throws counts as a
// task that could not be started. nullptr (the default) removes it. Set it only while no
// fan-out runs.
void setTaskStartHook(void (*hook)());

// The longest replica list that is read; a longer one counts as unreadable, so a
// runaway file cannot hold a request or its memory.
inline constexpr size_t kMaxReplicaListBytes = size_t{16} << 20;

// The whole file at path, or nothing when it cannot be read: missing, not a regular
// file (a FIFO or a device would block or never end), longer than
// kMaxReplicaListBytes, or a read error.
[[nodiscard]] std::optional<std::string> readReplicaList(const std::string& path);

// The lines `servers` of a replica list: one trailing line feed dropped, the rest split
// at every line feed, empty pieces kept. Never empty: "" gives one empty line.
[[nodiscard]] std::vector<std::string_view> splitServers(std::string_view list);

// The four fields of a usable line, exactly as they stand (no trimming).
struct ReplicaLine {
  std::string_view serverIP;
  std::string_view shard;
  std::string_view startID;
  std::string_view endID;
};

// The fields of `server` when it has exactly four comma-separated fields; else nothing.
[[nodiscard]] std::optional<ReplicaLine> parseReplicaLine(std::string_view server);

// How the page is shared out among the replicas.
struct ReplicaPaging {
  int64_t repLim = 0;       // ids each replica returns at most
  int64_t repOffset = 0;    // best ids each replica skips
  int64_t rangeOffset = 0;  // rows the id-list statement skips
};

// The paging for numServers lines, truncating division; numServers below 1 counts as 1.
[[nodiscard]] ReplicaPaging replicaPaging(int64_t numServers, int64_t limInt, int64_t offsetInt);

// The paging of the relevance ranking: every replica gives its best 2 × (limInt +
// offsetInt) ids and the id-list statement skips offsetInt of their union, so the page
// is the one the whole index gives.
[[nodiscard]] ReplicaPaging relevancePaging(int64_t limInt, int64_t offsetInt);

// True for the answers a task may give: "", the failure marker "e", or one or more
// "," + decimal digits. Ids come from the peers and are written into the id-list
// statement, so nothing else may pass.
[[nodiscard]] bool isWellFormedAnswer(std::string_view answer);

// The answers joined in queue order; an answer that is not well formed joins as "e".
[[nodiscard]] std::string joinAnswers(const std::vector<std::string>& answers);

// Judges the joined text into `noresults`, `repsearchfail` or `idList` of outcome.
void judgeJoined(std::string_view joined, FanoutOutcome& outcome);

}  // namespace tarn
