// The replica fan-out over real HTTP: the local index on 127.0.0.1 and three replica
// servers on 127.0.0.2 to 127.0.0.4, each holding every share table of the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>

#include "harness.h"

namespace tarn::e2e {
namespace {

const char* const kReplicas[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr int kPageLines[] = {1, 3, 5, 7, 12, 20};
constexpr int kFirstBoat = 301, kBoats = 60;

// The share tables split the fixture by id range, as an operator would.
const char* const kRangeShares[][2] = {
    {"fanout_a", "id < 100"}, {"fanout_b", "id >= 100 AND id < 200"}, {"fanout_c", "id >= 200"}};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Line k of an n-line list for the paging tests: its own share (ids congruent to k
// modulo n), on the replicas in turn.
std::string pagingLine(int n, int k) {
  return std::string(kReplicas[k % 3]) + ",fanout_m" + std::to_string(n) + "_" + std::to_string(k) + ",0,0\n";
}

std::string rangeLine(int share, const char* server = nullptr) {
  const char* range[] = {"1,99", "100,199", "200,999"};
  return std::string(server ? server : kReplicas[share]) + "," + kRangeShares[share][0] + "," + range[share] + "\n";
}

// A search with a generous time-out, for requests that wait on a held replica.
JsonPage search(std::string_view q, int p = 0) { return getJsonPage(jsonTarget(q, p), {}, 60000); }

// The server under test; a data race it reports fails the test that ran it.
class CheckedServer : public Server {
 public:
  using Server::Server;
  ~CheckedServer() {
    std::string err = stderrText();
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err.substr(0, 4000);
  }
  // A search and the text it left on standard output.
  std::pair<JsonPage, std::string> searchLogged(std::string_view q, int p = 0) {
    size_t before = stdoutText().size();
    JsonPage page = search(q, p);
    return {page, stdoutText().substr(before)};
  }
};

int remoteGuestThreads(const std::string& address, std::string_view where = "") {
  auto rows = adminQuery("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'remote_guest'" +
                             std::string(where),
                         address);
  return rows.empty() ? -1 : std::atoi(rows[0][0].c_str());
}

// How long the replicas' session counts may take to settle: the server closes a
// connection a moment after the client has.
constexpr std::chrono::seconds kSettle(20);

void expectNoReplicaConnections() {
  for (const char* r : kReplicas) {
    EXPECT_TRUE(eventually([&] { return remoteGuestThreads(r) == 0; }, std::chrono::seconds(5)))
        << remoteGuestThreads(r) << " replica connections left open on " << r;
  }
}

// An admin session on a replica that holds a write lock on one table until released,
// so that a replica statement on it waits.
class TableLock {
 public:
  TableLock(const std::string& address, const std::string& table) : session_(address) {
    std::string sql = "LOCK TABLES " + table + " WRITE", error;
    if (!session_.run(sql, &error)) ADD_FAILURE() << sql << ": " << error;
  }
  void release() {
    session_.run("UNLOCK TABLES");
    session_.close();
  }

 private:
  AdminSession session_;
};

class Fanout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string fixture = replaceAll(readFile(sourcePath("tests/fixtures/fanout.sql")), "INSERT INTO tindex", "INSERT INTO fanout_all");
    std::string sql = "DROP TABLE IF EXISTS fanout_all; CREATE TABLE fanout_all LIKE tindex;\n" + fixture + "\n";
    for (const auto& share : kRangeShares) sql += createShare(share[0], share[1]);
    for (int n : kPageLines)
      for (int k = 0; k < n; ++k)
        sql += createShare("fanout_m" + std::to_string(n) + "_" + std::to_string(k),
                           "id % " + std::to_string(n) + " = " + std::to_string(k));
    // A share whose id column holds text: what it returns must never reach a statement.
    sql += createShare("fanout_textid", "id = 11") +
           "ALTER TABLE fanout_textid MODIFY id VARCHAR(40) NOT NULL;"
           "UPDATE fanout_textid SET id = '1) OR (1';\n";
    for (const char* r : kReplicas) adminSql(sql, r);
  }

  static void TearDownTestSuite() {
    std::string sql = "DROP TABLE IF EXISTS fanout_all, fanout_textid";
    for (const auto& share : kRangeShares) sql += std::string(", ") + share[0];
    for (int n : kPageLines)
      for (int k = 0; k < n; ++k) sql += ", fanout_m" + std::to_string(n) + "_" + std::to_string(k);
    for (const char* r : kReplicas) adminSql(sql + ";", r);
  }

  void SetUp() override { loadFixture("fanout.sql"); }

  static std::string createShare(const std::string& name, const std::string& where) {
    return "DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name + " LIKE tindex; INSERT INTO " + name +
           " SELECT * FROM fanout_all WHERE " + where + ";\n";
  }
};

const std::string kThreeRanges = rangeLine(0) + rangeLine(1) + rangeLine(2);

// Every branch of the id-list ranking, in order: tags 30, title 20 (two rows, the
// higher id first), body or description 15 (the higher id first), partial title 10,
// then a row that no branch holds.
const Ids kBrassLantern = {"11", "212", "112", "213", "13", "214", "114"};
// An address: tags 30, url 25, title 20, body 15.
const Ids kBeacon = {"21", "122", "22", "221"};

TEST_F(Fanout, ReplicasGiveTheLocalPageInContainmentOrder) {
  CheckedServer server;
  struct Case {
    const char* q;
    Ids ids;
  } cases[] = {{"brass lantern", kBrassLantern},
               {"beacon.example", kBeacon},
               {"compass", {"230"}},
               // One word's prefix: tags 30, title 20, then body or description.
               {"compa*", {"230"}},
               {"lanter*", {"11", "214", "212", "112", "213", "114", "13"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    server.writeResCsv("", true);
    JsonPage local = search(c.q);
    EXPECT_EQ(local.ids, c.ids);
    server.writeResCsv(kThreeRanges);
    auto [page, printed] = server.searchLogged(c.q);
    EXPECT_EQ(page.ids, c.ids);
    EXPECT_EQ(page.page, "2");
    EXPECT_EQ(printed, "");
    expectNoReplicaConnections();
  }
  // Two ranges only: the page holds just their rows, so the id list served it.
  server.writeResCsv(rangeLine(0) + rangeLine(1));
  EXPECT_EQ(search("brass lantern").ids, (Ids{"11", "112", "13", "114"}));
  EXPECT_EQ(search("beacon.example").ids, (Ids{"21", "122", "22"}));
}

TEST_F(Fanout, PagingSharesThePageOutAmongTheLines) {
  CheckedServer server;
  struct Case {
    int lines, p;
    int repLim, repOffset, rangeOffset;
    size_t count;
    bool sameAsLocal;
  } cases[] = {
      {1, 1, 12, 0, 0, 12, true},  {1, 3, 12, 24, 0, 12, true}, {3, 3, 4, 8, 0, 12, true},
      {5, 2, 2, 2, 2, 8, false},   {7, 4, 1, 5, 1, 6, false},   {12, 2, 1, 1, 0, 12, true},
      {20, 1, 1, 0, 0, 12, true},  {20, 4, 1, 1, 16, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, p=" << c.p);
    // What the replicas hold: the boats of line k are those congruent to k, best first.
    Ids expected;
    for (int k = 0; k < c.lines; ++k) {
      std::vector<int> share;
      for (int id = kFirstBoat + kBoats - 1; id >= kFirstBoat; --id)
        if (id % c.lines == k) share.push_back(id);
      for (int i = c.repOffset; i < c.repOffset + c.repLim && i < static_cast<int>(share.size()); ++i)
        expected.push_back(std::to_string(share[i]));
    }
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) > std::stoi(b); });
    expected.erase(expected.begin(), expected.begin() + std::min<size_t>(c.rangeOffset, expected.size()));
    if (expected.size() > 12) expected.resize(12);
    ASSERT_EQ(expected.size(), c.count);

    std::string csv;
    for (int k = 0; k < c.lines; ++k) csv += pagingLine(c.lines, k);
    server.writeResCsv(csv);
    auto [page, printed] = server.searchLogged("boat", c.p);
    EXPECT_EQ(page.ids, expected);
    EXPECT_EQ(page.page, std::to_string(c.p == 1 ? 2 : c.p + 1));
    EXPECT_EQ(printed, "");
    server.writeResCsv("", true);
    EXPECT_EQ(search("boat", c.p).ids == expected, c.sameAsLocal);
  }
  expectNoReplicaConnections();
}

TEST_F(Fanout, ListsAndFailuresPickTheStatement) {
  CheckedServer server;
  const std::string a = rangeLine(0), b = rangeLine(1), c3 = rangeLine(2);
  const Ids localLantern = search("brass lantern").ids, localCompass = search("compass").ids;
  ASSERT_EQ(localLantern, kBrassLantern);
  ASSERT_EQ(localCompass, Ids{"230"});
  const Ids idListAB = {"11", "112", "13", "114"};
  enum Served { kLocal, kIdListAB, kNothing };
  struct Case {
    const char* name;
    std::optional<std::string> csv;
    const char* q;
    Served served;
    const char* printed;  // a piece of the failure text; "" when nothing is printed
  } cases[] = {
      {"no list", std::nullopt, "brass lantern", kLocal, ""},
      {"empty list", "", "brass lantern", kLocal, ""},
      {"one byte", "x", "brass lantern", kLocal, ""},
      {"one line feed", "\n", "brass lantern", kLocal, ""},
      {"two line feeds", "\n\n", "brass lantern", kNothing, ""},
      {"two ranges", a + b, "brass lantern", kIdListAB, ""},
      {"crlf lines", replaceAll(a + b, "\n", "\r\n"), "brass lantern", kIdListAB, ""},
      {"no trailing line feed", (a + b).substr(0, (a + b).size() - 1), "brass lantern", kIdListAB, ""},
      {"nothing listens", a + b + rangeLine(2, "127.0.0.9"), "brass lantern", kLocal, "127.0.0.9"},
      {"missing share table", a + b + "127.0.0.4,fanout_missing,200,999\n", "brass lantern", kLocal, "fanout_missing"},
      {"address with its own port", a + rangeLine(1, "127.0.0.3:3307") + c3, "brass lantern", kLocal, "127.0.0.3:3307"},
      {"five fields", a + b + "127.0.0.4,fanout_c,200,999,x\n", "brass lantern", kLocal, ""},
      {"empty line counted", a + b + c3 + "\n", "brass lantern", kLocal, ""},
      {"five fields, nothing found", a + b + "127.0.0.4,fanout_c,200,999,x\n", "compass", kNothing, ""},
      {"text in the id column", a + b + "127.0.0.4,fanout_textid,0,0\n", "brass lantern", kLocal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.csv) {
      server.writeResCsv(*c.csv);
    } else {
      server.writeResCsv("", true);
    }
    auto [page, printed] = server.searchLogged(c.q);
    EXPECT_EQ(page.status, 200);
    const Ids& local = std::string_view(c.q) == "compass" ? localCompass : localLantern;
    switch (c.served) {
      case kLocal:
        EXPECT_EQ(page.ids, local);
        break;
      case kIdListAB:
        EXPECT_EQ(page.ids, idListAB);
        break;
      case kNothing:
        EXPECT_EQ(page.ids, Ids{});
        EXPECT_FALSE(page.findMore);
        EXPECT_EQ(page.page, "2");
        break;
    }
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
      // The replica's failure text stands alone, without line feeds.
      EXPECT_EQ(printed.find('\n'), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
    expectNoReplicaConnections();
  }
}

TEST_F(Fanout, SlowReplicaHoldsTheRequestWhileLaterLinesHoldTheirHandles) {
  CheckedServer server(kThreeRanges, true);
  for (int slow = 0; slow < 3; ++slow) {
    SCOPED_TRACE(testing::Message() << "slow line " << slow);
    std::future<JsonPage> pending;  // declared first: on a failed check the lock goes first
    TableLock lock(kReplicas[slow], kRangeShares[slow][0]);
    pending = std::async(std::launch::async, [] { return search("brass lantern"); });
    EXPECT_TRUE(eventually([&] {
      return remoteGuestThreads(kReplicas[slow], " AND STATE LIKE 'Waiting for table%'") == 1;
    }, kSettle)) << "the replica statement never waited for the lock";
    // Lines before the slow one have been taken and closed; lines after it have their
    // answers ready and wait, handle open, until the handler reaches them.
    for (int line = 0; line < 3; ++line) {
      if (line == slow) continue;
      const char* r = kReplicas[line];
      if (line < slow) {
        EXPECT_TRUE(eventually([&] { return remoteGuestThreads(r) == 0; }, kSettle)) << r;
      } else {
        EXPECT_TRUE(eventually([&] { return remoteGuestThreads(r, " AND COMMAND = 'Sleep'") == 1; }, kSettle)) << r;
      }
    }
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the request did not wait for the slow replica";
    lock.release();
    JsonPage page = pending.get();
    EXPECT_EQ(page.ids, kBrassLantern);
    expectNoReplicaConnections();
  }
  EXPECT_EQ(server.stdoutText(), "");
}

// Every page of a query on the local index, in order.
Ids localRanking(std::string_view q) {
  Ids all;
  for (int p = 1;; ++p) {
    Ids page = search(q, p).ids;
    if (page.empty() || p > 50) return all;
    all.insert(all.end(), page.begin(), page.end());
  }
}

struct ShareLine {
  std::string server, table;
  long first = 0, last = 0;
};

std::vector<ShareLine> parseList(const std::string& csv) {
  std::vector<ShareLine> lines;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    ShareLine s;
    std::istringstream f(line);
    std::string first, last;
    std::getline(f, s.server, ',');
    std::getline(f, s.table, ',');
    std::getline(f, first, ',');
    std::getline(f, last, ',');
    s.first = std::stol(first);
    s.last = std::stol(last);
    lines.push_back(s);
  }
  return lines;
}

// What a fanned-out page holds: each share's best repLim ids after its first repOffset,
// in the local ranking's order, less the first rangeOffset, cut to the page.
Ids fannedOutPage(const Ids& ranking, const std::vector<ShareLine>& shares, int p) {
  const int n = static_cast<int>(shares.size()), offset = p > 1 ? (p - 1) * 12 : 0;
  const int repLim = n < 12 ? 12 / n : 1, repOffset = offset / n, rangeOffset = offset - repOffset * n;
  std::vector<int> taken(shares.size(), 0);
  Ids page;
  for (const std::string& id : ranking) {
    long v = std::stol(id);
    for (size_t k = 0; k < shares.size(); ++k) {
      if (v < shares[k].first || v > shares[k].last) continue;
      int rank = taken[k]++;
      if (rank >= repOffset && rank < repOffset + repLim) page.push_back(id);
    }
  }
  page.erase(page.begin(), page.begin() + std::min<size_t>(rangeOffset, page.size()));
  if (page.size() > 12) page.resize(12);
  return page;
}

// Rows of a table as one checksum, NULLs told apart from empty texts.
std::string rowsChecksum(const std::string& table, const std::string& where, const std::string& address) {
  auto rows = adminQuery("SELECT COUNT(*), SUM(CRC32(CONCAT_WS('|', id, IFNULL(HEX(url), 'N'), IFNULL(HEX(title), 'N'),"
                         " IFNULL(HEX(description), 'N'), IFNULL(HEX(body), 'N'), IFNULL(HEX(tags), 'N'), enable,"
                         " worksafe, http, surprise, date))) FROM " + table + " WHERE " + where, address);
  return rows.empty() ? "" : rows[0][0] + "/" + rows[0][1];
}

TEST_F(Fanout, ShardScriptSplitsTheIndexForTheFanOut) {
  // NULLs and an empty text in the first share, which is copied across servers.
  adminSql("INSERT INTO tindex (id, url, title, body) VALUES (5, NULL, '', NULL);");
  CheckedServer server;
  const std::string list = server.workDir() + "/res.csv";
  const std::string shard = sourcePath("scripts/shard") + " --prefix fanout_shard --out " + list;
  ASSERT_EQ(std::system((shard + " 3 127.0.0.2 127.0.0.1 2>/dev/null").c_str()), 0);
  const std::string csv = readFile(list);
  const std::vector<ShareLine> shares = parseList(csv);
  ASSERT_EQ(shares.size(), 3u) << csv;
  // Three contiguous ranges over every id, on the two servers in turn, each table a
  // faithful copy of its range that the replica user may read.
  const char* servers[] = {"127.0.0.2", "127.0.0.1", "127.0.0.2"};
  long next = 0;
  for (size_t k = 0; k < shares.size(); ++k) {
    SCOPED_TRACE(shares[k].table);
    EXPECT_EQ(shares[k].server, servers[k]);
    EXPECT_EQ(shares[k].table, "fanout_shard_" + std::to_string(k + 1));
    EXPECT_EQ(shares[k].first, next);
    next = shares[k].last + 1;
    const std::string range = "id BETWEEN " + std::to_string(shares[k].first) + " AND " + std::to_string(shares[k].last);
    EXPECT_EQ(rowsChecksum(shares[k].table, "1", shares[k].server), rowsChecksum("tindex", range, "127.0.0.1"));
    EXPECT_EQ(adminQuery("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = 'tarn' AND TABLE_NAME = '" +
                             shares[k].table + "' AND INDEX_TYPE = 'FULLTEXT'",
                         shares[k].server),
              adminQuery("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = 'tarn' AND TABLE_NAME = "
                         "'tindex' AND INDEX_TYPE = 'FULLTEXT'"));
    EXPECT_EQ(adminQuery("SELECT COUNT(*) FROM information_schema.TABLE_PRIVILEGES WHERE GRANTEE = \"'remote_guest'@'%'\""
                         " AND TABLE_NAME = '" + shares[k].table + "' AND PRIVILEGE_TYPE = 'SELECT'",
                         shares[k].server),
              (std::vector<std::vector<std::string>>{{"1"}}));
  }
  EXPECT_EQ(next - 1, std::stol(adminQuery("SELECT MAX(id) FROM tindex")[0][0]));

  // Where no share holds more than its part of a page (12 / 3 rows), the page is the
  // local one; otherwise it holds each share's best rows, still in the local order.
  struct Case {
    const char* q;
    int p;
    bool sameAsLocal;
  } cases[] = {{"compass", 1, true},       {"beacon.example", 1, true}, {"brass lantern", 1, false},
               {"boat", 1, false},         {"boat", 2, false},          {"nosuchword", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q << " p=" << c.p);
    server.writeResCsv("", true);
    const Ids ranking = localRanking(c.q);
    const Ids local = search(c.q, c.p).ids;
    const Ids expected = fannedOutPage(ranking, shares, c.p);
    EXPECT_EQ(expected == local, c.sameAsLocal);
    server.writeResCsv(csv);
    auto [page, printed] = server.searchLogged(c.q, c.p);
    EXPECT_EQ(page.ids, expected);
    EXPECT_EQ(printed, "");
  }
  expectNoReplicaConnections();

  // Names come only from the operator, and only as plain names.
  const auto rowsBefore = adminQuery("SELECT COUNT(*) FROM tindex");
  EXPECT_NE(std::system((sourcePath("scripts/shard") + " --prefix 'x`; DROP TABLE tindex; --' 2 127.0.0.1 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((sourcePath("scripts/shard") + " 2 '127.0.0.1,x' 2>/dev/null").c_str()), 0);
  EXPECT_EQ(adminQuery("SELECT COUNT(*) FROM tindex"), rowsBefore);

  // A share that cannot be copied (no server on 127.0.0.9) fails the run while the
  // other servers' copies go on, and the replica list stays the one in place.
  EXPECT_NE(std::system((shard + " 3 127.0.0.2 127.0.0.9 2>/dev/null").c_str()), 0);
  EXPECT_EQ(readFile(list), csv);
  std::string drop = "DROP TABLE IF EXISTS fanout_shard_1, fanout_shard_2, fanout_shard_3;";
  adminSql(drop, "127.0.0.1");
  adminSql(drop, "127.0.0.2");
}

}  // namespace
}  // namespace tarn::e2e
