// The database layer against the local test server that scripts/test starts: columns
// of any length, a failed row, and a session that goes away while its rows stream.
#include "db/db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.h"

namespace tarn {
namespace {

class Db : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(loadConfig(), "");
    initDatabaseLibrary();
  }

  // A connected handle to the local index server; the test fails without one.
  std::unique_ptr<Connection> connect() {
    std::string error;
    auto db = Connection::open(localDbSettings(), error);
    if (!db) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    if (!db->ping(error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return db;
  }
};

struct Read {
  std::vector<std::vector<std::string>> rows;
  Rows::Fetch last = Rows::Fetch::Row;
  std::string error;
};

// Every row up to the first End or Failed.
Read readAll(Rows& rows) {
  Read read;
  std::vector<std::string> columns;
  while ((read.last = rows.next(columns, read.error)) == Rows::Fetch::Row) read.rows.push_back(columns);
  return read;
}

TEST_F(Db, ColumnsOfEveryLengthAreReadWhole) {
  auto db = connect();
  ASSERT_TRUE(db);
  std::string error;
  // Lengths around the first buffer, then shorter again after a longer row.
  auto rows = db->execute({"SELECT REPEAT('a', ?), REPEAT('b', ?) UNION ALL SELECT REPEAT('c', 511), REPEAT('d', 513)"
                           " UNION ALL SELECT REPEAT('e', 70000), '' UNION ALL SELECT 'f', REPEAT('g', 512)",
                           {"600", "5"}},
                          error);
  ASSERT_TRUE(rows) << error;
  Read read = readAll(*rows);
  EXPECT_EQ(read.last, Rows::Fetch::End) << read.error;
  const std::vector<std::vector<std::string>> expected = {
      {std::string(600, 'a'), std::string(5, 'b')},
      {std::string(511, 'c'), std::string(513, 'd')},
      {std::string(70000, 'e'), ""},
      {"f", std::string(512, 'g')},
  };
  EXPECT_EQ(read.rows, expected);
  std::vector<std::string> columns;
  EXPECT_EQ(rows->next(columns, error), Rows::Fetch::End);
}

// A failed row leaves the rows failed: a further next gives the same failure and fetches
// nothing, so it cannot write into buffers the failed row had let go.
TEST_F(Db, AFailedRowStaysFailed) {
  struct Case {
    const char* name;
    const char* sql;
    size_t rowsBefore;
    const char* errorPiece;
  } cases[] = {
      {"long column, then NULL", "SELECT REPEAT('x', 600), NULL AS n UNION ALL SELECT REPEAT('y', 700), 'z'", 0,
       "column 2 (n)"},
      {"NULL first", "SELECT NULL AS n, REPEAT('x', 600) UNION ALL SELECT 'a', 'b'", 0, "column 1 (n)"},
      {"long row, then a long column and NULL",
       "SELECT REPEAT('x', 900), 'a' AS n UNION ALL SELECT REPEAT('y', 5000), NULL UNION ALL SELECT 'b', 'c'", 1,
       "column 2 (n)"},
  };
  auto db = connect();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto rows = db->execute({c.sql, {}}, error);
    ASSERT_TRUE(rows) << error;
    Read read = readAll(*rows);
    EXPECT_EQ(read.rows.size(), c.rowsBefore);
    ASSERT_EQ(read.last, Rows::Fetch::Failed);
    EXPECT_NE(read.error.find(c.errorPiece), std::string::npos) << read.error;
    EXPECT_NE(read.error.find("NULL"), std::string::npos) << read.error;
    for (int again = 0; again < 2; ++again) {
      std::vector<std::string> columns;
      std::string error2;
      EXPECT_EQ(rows->next(columns, error2), Rows::Fetch::Failed);
      EXPECT_EQ(error2, read.error);
    }
    rows->close();
  }
}

// A session killed while its rows stream: what came so far is no complete answer, so the
// rows end StatementFailed with the client's text, never End, and stay so.
TEST_F(Db, SessionKilledWhileItsRowsStreamFails) {
  constexpr long kRows = 50'000'000;
  struct Case {
    const char* kill;
    const char* errorPiece;  // a piece of the client's text
  } cases[] = {
      {"KILL QUERY", "interrupted"},
      {"KILL CONNECTION", "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kill);
    auto streaming = connect();
    auto killer = connect();
    ASSERT_TRUE(streaming && killer);
    std::string error;
    std::vector<std::string> columns;
    auto idRows = streaming->execute({"SELECT CONNECTION_ID()", {}}, error);
    ASSERT_TRUE(idRows) << error;
    ASSERT_EQ(idRows->next(columns, error), Rows::Fetch::Row) << error;
    const std::string id = columns.at(0);
    ASSERT_EQ(idRows->next(columns, error), Rows::Fetch::End) << error;
    idRows->close();

    auto rows = streaming->execute({"SELECT seq FROM seq_1_to_" + std::to_string(kRows), {}}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->next(columns, error), Rows::Fetch::Row) << error;
    EXPECT_EQ(columns, std::vector<std::string>{"1"});
    auto killed = killer->execute({std::string(c.kill) + " " + id, {}}, error);
    ASSERT_TRUE(killed) << error;
    killed->close();

    Read read = readAll(*rows);
    EXPECT_LT(read.rows.size(), static_cast<size_t>(kRows - 1));
    ASSERT_EQ(read.last, Rows::Fetch::StatementFailed) << "after " << read.rows.size() + 1 << " rows";
    EXPECT_NE(read.error.find(c.errorPiece), std::string::npos) << read.error;
    std::string again;
    EXPECT_EQ(rows->next(columns, again), Rows::Fetch::StatementFailed);
    EXPECT_EQ(again, read.error);
    rows->close();
  }
}

}  // namespace
}  // namespace tarn
