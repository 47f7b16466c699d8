#include "search/fanout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <system_error>

#include "db/db.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string_view>;

TEST(SplitServers, DropsOneTrailingLineFeedAndKeepsEveryPiece) {
  struct Case {
    std::string_view list;
    Lines servers;
  } cases[] = {
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n\n", {"", ""}},
      {"\n\n\n", {"", "", ""}},
      {"a\nb", {"a", "b"}},
      {"\na", {"", "a"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"", {""}},
      {std::string_view("x\0y\nz", 5), {std::string_view("x\0y", 3), "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.list)));
    EXPECT_EQ(splitServers(c.list), c.servers);
  }
}

TEST(ParseReplicaLine, OnlyExactlyFourFieldsTakenAsTheyStand) {
  struct Case {
    std::string_view server;
    Lines fields;  // empty: not usable
  } cases[] = {
      {"127.0.0.2,share1,1,100", {"127.0.0.2", "share1", "1", "100"}},
      {" 127.0.0.2 , s ,1,100\r", {" 127.0.0.2 ", " s ", "1", "100\r"}},
      {"127.0.0.2:3307,s,1,2", {"127.0.0.2:3307", "s", "1", "2"}},
      {",,,", {"", "", "", ""}},
      {"h,s`x,,", {"h", "s`x", "", ""}},
      {"", {}},
      {"127.0.0.2", {}},
      {"127.0.0.2,s,1", {}},
      {"127.0.0.2,s,1,2,", {}},
      {"127.0.0.2,s,1,2,3", {}},
      {",,,,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.server)));
    auto line = parseReplicaLine(c.server);
    ASSERT_EQ(line.has_value(), !c.fields.empty());
    if (line) {
      EXPECT_EQ((Lines{line->serverIP, line->shard, line->startID, line->endID}), c.fields);
    }
  }
}

TEST(ReplicaPaging, SharesThePageOutWithTruncatingDivision) {
  struct Case {
    int64_t numServers, offsetInt, repLim, repOffset, rangeOffset;
  } cases[] = {
      {1, 0, 12, 0, 0},  {1, 24, 12, 24, 0}, {3, 24, 4, 8, 0},  {5, 12, 2, 2, 2},
      {7, 36, 1, 5, 1},  {12, 12, 1, 1, 0},  {20, 0, 1, 0, 0},  {11, 12, 1, 1, 1},
      {13, 12, 1, 0, 12}, {2, 12, 6, 6, 0},
      // Page -1 gives a negative offset; it stays negative, truncated toward zero.
      {5, -12, 2, -2, -2}, {1, -12, 12, -12, 0},
      {3, INT64_MIN, 4, INT64_MIN / 3, INT64_MIN % 3},
      {3, INT64_MAX, 4, INT64_MAX / 3, INT64_MAX % 3},
      // A count below one cannot come from a list; it reads as one line.
      {0, 24, 12, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "numServers " << c.numServers << " offsetInt " << c.offsetInt);
    ReplicaPaging p = replicaPaging(c.numServers, 12, c.offsetInt);
    EXPECT_EQ(p.repLim, c.repLim);
    EXPECT_EQ(p.repOffset, c.repOffset);
    EXPECT_EQ(p.rangeOffset, c.rangeOffset);
  }
}

TEST(Answers, OnlyDecimalIdsEnterTheList) {
  struct Case {
    std::string_view answer;
    bool wellFormed;
  } cases[] = {
      {"", true},          {"e", true},        {",5", true},         {",512,77,1093", true},
      {",007", true},      {",18446744073709551616", true},
      {"5", false},        {",", false},       {",5,", false},       {",,5", false},
      {",5e", false},      {"ee", false},      {",-1", false},       {",1) OR (1", false},
      {",5 ", false},      {",5\n", false},    {", 5", false},       {",0x10", false},
      {",\xd9\xa1", false},  // a digit outside ASCII
      {std::string_view(",5\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    EXPECT_EQ(isWellFormedAnswer(c.answer), c.wellFormed);
  }
}

TEST(Answers, JoinedInQueueOrderAndJudged) {
  struct Case {
    std::vector<std::string> answers;
    std::string joined;
    bool noresults, repsearchfail;
    std::string idList;
  } cases[] = {
      {{",5,9", "", ",12"}, ",5,9,12", false, false, "5,9,12"},
      {{",12", "", ",5,9"}, ",12,5,9", false, false, "12,5,9"},
      {{",5", "e"}, ",5e", false, true, ""},
      {{"e", ",5"}, "e,5", false, true, ""},
      {{"", "", ""}, "", true, false, ""},
      {{}, "", true, false, ""},
      {{"", "e"}, "e", false, true, ""},
      // A peer's row whose id is not a number must not reach the statement text.
      {{",5", ",1) OR (1"}, ",5e", false, true, ""},
      {{",5", ","}, ",5e", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answers));
    std::string joined = joinAnswers(c.answers);
    EXPECT_EQ(joined, c.joined);
    FanoutOutcome out;
    out.noservers = false;
    judgeJoined(joined, out);
    EXPECT_EQ(out.noresults, c.noresults);
    EXPECT_EQ(out.repsearchfail, c.repsearchfail);
    EXPECT_EQ(out.idList, c.idList);
  }
}

class ReplicaList : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-fanout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  // The query of the fan-outs here: one word.
  static SearchQuery boatQuery() {
    SearchQuery sq;
    sq.query = "boat";
    sq.oneword = true;
    sq.wordcount = 1;
    return sq;
  }
  std::string dir_;
  fs::path oldCwd_;
};

TEST_F(ReplicaList, ReadsRegularFilesWhole) {
  EXPECT_EQ(readReplicaList(write("a", "h,s,1,2\nx")), "h,s,1,2\nx");
  EXPECT_EQ(readReplicaList(write("b", "")), "");
  EXPECT_EQ(readReplicaList(write("c", std::string_view("\0\n", 2))), std::string("\0\n", 2));
}

TEST_F(ReplicaList, UnreadableWhenMissingNotRegularOrTooLong) {
  EXPECT_FALSE(readReplicaList(dir_ + "/missing"));
  EXPECT_FALSE(readReplicaList(dir_));
  EXPECT_FALSE(readReplicaList("/dev/zero"));
  // A FIFO without a writer would block a plain open or read forever.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readReplicaList(fifo));

  std::string big = write("big", "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxReplicaListBytes)), 0);
  auto full = readReplicaList(big);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxReplicaListBytes);
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxReplicaListBytes + 1)), 0);
  EXPECT_FALSE(readReplicaList(big));

  std::string locked = write("locked", "h,s,1,2\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  if (::geteuid() != 0) {  // root reads it anyway
    EXPECT_FALSE(readReplicaList(locked));
  }
}

// Runs fn with standard output going to a file and returns what it wrote there.
template <class Fn>
std::string capturedStdout(const std::string& path, Fn fn) {
  int saved = ::dup(STDOUT_FILENO);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fan-out whose every task fails before any server answers: no database is needed.
TEST_F(ReplicaList, FanOutFromTheWorkingDirectory) {
  initDatabaseLibrary();
  const SearchQuery sq = boatQuery();
  fs::current_path(dir_);
  struct Case {
    const char* name;
    std::optional<std::string> list;  // nothing: no res.csv
    bool noservers;
    int64_t numServers, serverCount;
    bool noresults, repsearchfail;
    int64_t rangeOffset;
    std::vector<std::string> failures;  // each named in the text on standard output
  } cases[] = {
      {"no list", std::nullopt, true, 0, 0, false, false, 0, {}},
      {"empty", "", true, 0, 0, false, false, 0, {}},
      {"one byte", "\n", true, 0, 0, false, false, 0, {}},
      {"two line feeds", "\n\n", false, 2, 0, true, false, 0, {}},
      {"five fields only", "127.0.0.9,s,1,2,3\n\n\n\n\n", false, 5, 0, true, false, 2, {}},
      // Nothing listens on 127.0.0.9; a port in the address makes it a name that does
      // not resolve. Both answer with the failure marker.
      {"no server", "127.0.0.9,s,1,2\n", false, 1, 1, false, true, 0, {"127.0.0.9"}},
      {"own port", "127.0.0.9:3307,s,1,2\r\n127.0.0.10,s,1,2\r\n,", false, 3, 2, false, true, 0,
       {"127.0.0.9:3307", "127.0.0.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("res.csv");
    if (c.list) write("res.csv", *c.list);
    FanoutOutcome out;
    // Offset 12 (page 2) shows where the remainder goes.
    std::string printed = capturedStdout(dir_ + "/stdout", [&] { out = fanOut(sq, 12, 12); });
    EXPECT_EQ(out.noservers, c.noservers);
    EXPECT_EQ(out.numServers, c.numServers);
    EXPECT_EQ(out.serverCount, c.serverCount);
    EXPECT_EQ(out.noresults, c.noresults);
    EXPECT_EQ(out.repsearchfail, c.repsearchfail);
    EXPECT_EQ(out.rangeOffset, c.rangeOffset);
    EXPECT_EQ(out.idList, "");
    for (const auto& f : c.failures) EXPECT_NE(printed.find(f), std::string::npos) << printed;
    if (c.failures.empty()) {
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(printed.find('\n'), std::string::npos) << printed;
  }
}

// What the task-start hook throws, on its call number hookFailAt (from 1; -1: every call).
enum class StartFault { BadAlloc, SystemError, NotAnException };
std::atomic<int> hookCalls{0}, hookFailAt{0};
std::atomic<StartFault> hookFault{StartFault::BadAlloc};

void failingTaskStart() {
  const int call = ++hookCalls;
  if (call != hookFailAt && hookFailAt != -1) return;
  switch (hookFault.load()) {
    case StartFault::BadAlloc:
      throw std::bad_alloc();
    case StartFault::SystemError:
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    case StartFault::NotAnException:
      throw 42;
  }
}

// A task that cannot be started is a failed replica, whatever the reason: the fan-out
// neither waits for it nor leaves the others behind, and with no task started at all the
// search still counts its replicas as failed, not as finding nothing. Nothing listens
// on the three addresses, so every task that runs fails at once and names its address.
TEST_F(ReplicaList, TaskThatCannotStartFailsWithoutHoldingTheSearch) {
  initDatabaseLibrary();
  const SearchQuery sq = boatQuery();
  fs::current_path(dir_);
  const std::vector<std::string> hosts = {"127.0.0.9", "127.0.0.10", "127.0.0.11"};
  write("res.csv", hosts[0] + ",s,1,2\n" + hosts[1] + ",s,3,4\n" + hosts[2] + ",s,5,6\n");
  struct Case {
    const char* name;
    int failAt;
    StartFault fault;
  } cases[] = {
      {"first: out of memory", 1, StartFault::BadAlloc},
      {"second: no more descriptors", 2, StartFault::SystemError},
      {"last: not even an exception", 3, StartFault::NotAnException},
      {"none at all", -1, StartFault::BadAlloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hookCalls = 0;
    hookFailAt = c.failAt;
    hookFault = c.fault;
    setTaskStartHook(failingTaskStart);
    FanoutOutcome out;
    testing::internal::CaptureStderr();
    const std::string printed = capturedStdout(dir_ + "/stdout", [&] {
      auto done = std::async(std::launch::async, [&] { return fanOut(sq, 12, 0); });
      if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the fan-out waits for a task that never started";
        std::_Exit(1);  // the waiting thread cannot be ended any other way
      }
      out = done.get();
    });
    const std::string logged = testing::internal::GetCapturedStderr();
    setTaskStartHook(nullptr);
    EXPECT_EQ(hookCalls, 3);
    EXPECT_EQ(out.serverCount, 3);
    EXPECT_TRUE(out.repsearchfail);
    EXPECT_FALSE(out.noresults);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(hosts[k]);
      const bool started = c.failAt != -1 && c.failAt != k + 1;
      // A task that ran tried its server; the one that never started is logged instead.
      EXPECT_EQ(printed.find(hosts[k] + "'") != std::string::npos, started) << printed;
      EXPECT_EQ(logged.find("cannot start the task for replica " + hosts[k]) != std::string::npos, !started) << logged;
    }
  }
}

}  // namespace
}  // namespace tarn
