// Database access: the only file that talks to MariaDB Connector/C. RAII handles for a
// connection and its result rows, and for a statement that runs beside others on one
// thread (the replica fan-out); every statement is a server-side prepared statement
// with its values bound as strings, and every column is read as text at any length.
// A handle is used by one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/statement.h"

namespace tarn {

struct DbSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // a Unix socket file; when set, host and port are not used
  std::string user;
  std::string password;
  std::string database = "tarn";
  std::string charset = "utf8mb4";
  // Whole seconds the client waits to connect and for each read; 0: the client's own.
  unsigned connectTimeoutSeconds = 0;
  unsigned readTimeoutSeconds = 0;
  // The server stops any statement of this connection after this many seconds, a
  // decimal number written into the session as it stands; empty: no limit.
  std::string maxStatementSeconds;
};

// The local index connection from the settings (TARN_DB_HOST, _PORT, _SOCKET, _NAME,
// _USER, _PASSWORD).
[[nodiscard]] DbSettings localDbSettings();

// Calls mysql_library_init; once, from main, before any thread starts.
void initDatabaseLibrary();

class Rows;

// Stops the statement that session threadId is running on the server of settings,
// through a short-lived connection of its own (the session itself stays open); false
// with error set. Callable from any thread.
[[nodiscard]] bool killQuery(const DbSettings& settings, unsigned long threadId, std::string& error);

class Connection {
 public:
  // Opens a handle (no network yet); nullptr with error set on failure.
  [[nodiscard]] static std::unique_ptr<Connection> open(const DbSettings& settings, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (first call) and checks that the server answers; false with error set.
  [[nodiscard]] bool ping(std::string& error);
  // Prepares, binds and runs the statement (connecting first when not yet connected);
  // nullptr with error set on failure.
  [[nodiscard]] std::unique_ptr<Rows> execute(const Statement& statement, std::string& error);
  // Whether the last execute failed because the server stopped the statement at the
  // connection's max_statement_time.
  [[nodiscard]] bool stoppedByTimeLimit() const;
  // Closes the handle; closing twice does nothing.
  void close();
  // The server's id of this session once connected (0 before), for killQuery.
  [[nodiscard]] unsigned long threadId() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Rows;
  friend class PendingStatement;
  friend bool killQuery(const DbSettings&, unsigned long, std::string&);
};

class Rows {
 public:
  // Failed: this row cannot be read as text. StatementFailed: the statement failed
  // while its rows streamed, so the rows so far are not all of them.
  enum class Fetch { Row, End, Failed, StatementFailed };
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Reads the next row into columns, every column as text. End: the server sent all
  // rows. Failed sets error when a column is NULL or could not be read at its full
  // length; StatementFailed sets it to the client's text when the server failed or the
  // session went away mid-stream. After either, every later call gives the same again.
  [[nodiscard]] Fetch next(std::vector<std::string>& columns, std::string& error);
  // True when the stream failed because the server's statement time limit stopped it.
  [[nodiscard]] bool stoppedByTimeLimit() const;
  // Frees the result and the statement; closing twice does nothing.
  void close();

 private:
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Connection;
  friend class PendingStatement;
};

// Deadlines of a PendingStatement, in seconds; 0 or less: none.
struct StatementDeadlines {
  double connectSeconds = 0;  // connecting and the greeting, together
  double answerSeconds = 0;   // each whole answer: the ping's, then the statement's with all its rows
};

// One statement on a session of its own, run through the client's non-blocking calls so
// that one thread can carry many side by side with waitForAny. It connects, pings (the
// ping's outcome decides nothing), runs the statement and reads every row as text, each
// stage within its deadline however slowly the bytes trickle; past one, the session's
// socket is shut down and the statement fails. The session stays open until close() or
// the handle goes, so a finished statement keeps it.
class PendingStatement {
 public:
  enum class State { Running, Done, Failed };
  // Opens a handle and starts connecting; nullptr with error set when the handle cannot
  // be made. The first stages may already have ended (or failed) on return.
  [[nodiscard]] static std::unique_ptr<PendingStatement> start(const DbSettings& settings,
                                                               StatementDeadlines deadlines, Statement statement,
                                                               std::string& error);
  ~PendingStatement();
  PendingStatement(const PendingStatement&) = delete;
  PendingStatement& operator=(const PendingStatement&) = delete;

  [[nodiscard]] State state() const;
  // Once Done: every row in the order the server sent them, each column as text.
  [[nodiscard]] const std::vector<std::vector<std::string>>& rows() const;
  // Once Failed: the client's text, or what failed (a deadline, a NULL column).
  [[nodiscard]] const std::string& error() const;
  // Closes the session; closing twice does nothing.
  void close();

 private:
  struct Impl;
  explicit PendingStatement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend void waitForAny(std::span<PendingStatement* const> statements);
};

// One round of the loop that carries statements side by side: waits until a running one
// can go on (its socket is ready, its deadline or the client's own wait has passed) and
// moves each such one on. Statements not Running (and null pointers) are passed over;
// returns at once when none runs.
void waitForAny(std::span<PendingStatement* const> statements);

}  // namespace tarn
