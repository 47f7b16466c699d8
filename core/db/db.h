// Database access: the only file that talks to MariaDB Connector/C. RAII handles for a
// connection and its result rows; every statement is a server-side prepared statement
// with its values bound as strings, and every column is read as text at any length.
// A handle is used by one thread at a time.
#pragma once

#include <memory>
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
  // Whole seconds the client waits to connect and for each answer; 0: the client's own.
  unsigned connectTimeoutSeconds = 0;
  unsigned readTimeoutSeconds = 0;
  // Whole deadlines of the client's own, in seconds; 0: none. Connecting and the
  // greeting must be done within the first, and each statement's whole answer (and a
  // ping's) within the second, however slowly the bytes trickle. Past one the call
  // fails and the session's socket is shut down.
  double connectDeadlineSeconds = 0;
  double answerDeadlineSeconds = 0;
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
  // session went away mid-stream, or when the answer deadline passed. After either,
  // every later call gives the same again.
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
};

}  // namespace tarn
