#include "db/db.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/config.h"
#include "base/deadline.h"

namespace tarn {
namespace {

constexpr const char* kPastDeadline = "no answer within the deadline";

// Runs one call of the client's non-blocking API to its end, waiting on the session's
// socket until the deadline. False when the deadline passed first: the socket is then
// shut down, so that nothing done later on the handle can wait either.
template <class Start, class Cont>
[[nodiscard]] bool drive(MYSQL* m, std::optional<Clock::time_point> deadline, Start&& start, Cont&& cont) {
  int status = start();
  while (status != 0) {
    const int fd = static_cast<int>(mysql_get_socket(m));
    if (deadline && Clock::now() >= *deadline) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    pollfd pfd{fd, 0, 0};
    if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
    int wait = pollMillisLeft(deadline);
    if (status & MYSQL_WAIT_TIMEOUT) {
      const int own = static_cast<int>(mysql_get_timeout_value_ms(m));
      wait = wait < 0 ? own : std::min(wait, own);
    }
    int ready = ::poll(&pfd, fd >= 0 ? 1 : 0, wait);
    if (ready < 0 && errno == EINTR) continue;
    int events = 0;
    if (ready == 0) {
      if (!(status & MYSQL_WAIT_TIMEOUT)) continue;  // only the deadline's own wait ended
      events = MYSQL_WAIT_TIMEOUT;
    } else if (ready > 0) {
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
      if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
      if (pfd.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
      events &= status | MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;
    }
    status = cont(events);
  }
  return true;
}

}  // namespace

struct Connection::Impl {
  MYSQL* mysql = nullptr;
  DbSettings settings;
  bool connected = false;
  // A failed connect is not tried again: a server that never answers would cost its
  // time-out twice.
  std::string connectError;
  unsigned lastStatementErrno = 0;  // the server's number for the last failed execute

  ~Impl() { close(); }
  void close() {
    if (mysql) mysql_close(mysql);
    mysql = nullptr;
  }
  // Makes the connection on first use; later calls do nothing.
  bool connect(std::string& error) {
    if (connected) return true;
    if (!connectError.empty()) {
      error = connectError;
      return false;
    }
    if (!mysql) {
      error = "database handle is closed";
      return false;
    }
    // With a socket file the client wants "localhost" for a host.
    const char* host = settings.socket.empty() ? settings.host.c_str() : "localhost";
    const char* socket = settings.socket.empty() ? nullptr : settings.socket.c_str();
    MYSQL* done = nullptr;
    bool inTime = true;
    if (nonblocking()) {
      inTime = drive(
          mysql, deadlineIn(settings.connectDeadlineSeconds),
          [&] {
            return mysql_real_connect_start(&done, mysql, host, settings.user.c_str(), settings.password.c_str(),
                                            settings.database.c_str(), settings.port, socket, 0);
          },
          [&](int events) { return mysql_real_connect_cont(&done, mysql, events); });
    } else {
      done = mysql_real_connect(mysql, host, settings.user.c_str(), settings.password.c_str(),
                                settings.database.c_str(), settings.port, socket, 0);
    }
    if (!inTime || !done) {
      error = inTime ? mysql_error(mysql) : std::string("cannot connect: ") + kPastDeadline;
      connectError = error.empty() ? "cannot connect to the database" : error;
      return false;
    }
    connected = true;
    return true;
  }
  // Whether calls go through the non-blocking API, to keep a deadline.
  [[nodiscard]] bool nonblocking() const {
    return settings.connectDeadlineSeconds > 0 || settings.answerDeadlineSeconds > 0;
  }
};

struct Rows::Impl {
  MYSQL_STMT* stmt = nullptr;
  // The session and the statement's answer deadline, when the session keeps one.
  MYSQL* mysql = nullptr;
  bool nonblocking = false;
  std::optional<Clock::time_point> deadline;
  MYSQL_RES* meta = nullptr;
  std::vector<std::string> names;
  std::vector<MYSQL_BIND> binds;
  // Vectors, not strings: moving one keeps its bytes where the statement was bound to them.
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  // Once a fetch failed, every later one gives the same failure: the rows are never
  // taken up again after a short or broken answer.
  std::string failure;
  Fetch failedAs = Fetch::Failed;
  unsigned failedErrno = 0;  // the server's number when the stream itself failed

  ~Impl() { close(); }
  void close() {
    if (meta) mysql_free_result(meta);
    meta = nullptr;
    if (stmt) mysql_stmt_close(stmt);
    stmt = nullptr;
  }
  // One mysql_stmt_fetch, within the deadline when there is one.
  [[nodiscard]] int fetch(bool& inTime) {
    inTime = true;
    if (!nonblocking) return mysql_stmt_fetch(stmt);
    int rc = 1;
    inTime = drive(
        mysql, deadline, [&] { return mysql_stmt_fetch_start(&rc, stmt); },
        [&](int events) { return mysql_stmt_fetch_cont(&rc, stmt, events); });
    return rc;
  }
  void bindBuffers() {
    for (size_t i = 0; i < binds.size(); ++i) {
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
    }
  }
  Fetch fail(std::string text, std::string& error, Fetch as = Fetch::Failed) {
    failure = std::move(text);
    failedAs = as;
    error = failure;
    return as;
  }
};

namespace {

// Room for a typical column; a longer value is fetched again at its full length.
constexpr size_t kInitialColumnBytes = 512;

// The client's own text for the last failure on m, or fallback when it gave none.
std::string clientError(MYSQL* m, std::string fallback) {
  const char* e = mysql_error(m);
  return e && *e ? std::string(e) : fallback;
}

std::string stmtError(MYSQL_STMT* stmt) {
  const char* e = mysql_stmt_error(stmt);
  return e && *e ? e : "statement failed";
}

// A fetch that fails on the wire leaves its text on the connection, not the statement.
std::string fetchError(MYSQL_STMT* stmt) {
  const char* e = mysql_stmt_error(stmt);
  if (e && *e) return e;
  return stmt->mysql ? clientError(stmt->mysql, "the rows could not be fetched") : "the rows could not be fetched";
}

}  // namespace

DbSettings localDbSettings() {
  DbSettings s;
  s.host = config().dbHost;
  s.port = config().dbPort;
  s.socket = config().dbSocket;
  s.database = config().dbName;
  s.user = config().dbUser;
  s.password = config().dbPassword;
  return s;
}

void initDatabaseLibrary() { mysql_library_init(0, nullptr, nullptr); }

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::open(const DbSettings& settings, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->mysql = mysql_init(nullptr);
  if (!impl->mysql) {
    error = "cannot allocate a database handle";
    return nullptr;
  }
  // TCP unless a socket file is named: this client takes an empty host or "localhost"
  // as its default Unix socket.
  unsigned protocol = settings.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  if (mysql_optionsv(impl->mysql, MYSQL_OPT_PROTOCOL, &protocol) != 0) {
    error = clientError(impl->mysql, "cannot choose the database connection's protocol");
    return nullptr;
  }
  if (mysql_optionsv(impl->mysql, MYSQL_SET_CHARSET_NAME, settings.charset.c_str()) != 0) {
    error = clientError(impl->mysql, "cannot set the database character set " + settings.charset);
    return nullptr;
  }
  if (settings.connectTimeoutSeconds != 0 &&
      mysql_optionsv(impl->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &settings.connectTimeoutSeconds) != 0) {
    error = clientError(impl->mysql, "cannot set the database connect time-out");
    return nullptr;
  }
  if (settings.readTimeoutSeconds != 0 &&
      mysql_optionsv(impl->mysql, MYSQL_OPT_READ_TIMEOUT, &settings.readTimeoutSeconds) != 0) {
    error = clientError(impl->mysql, "cannot set the database read time-out");
    return nullptr;
  }
  if (!settings.maxStatementSeconds.empty()) {
    std::string init = "SET SESSION max_statement_time=" + settings.maxStatementSeconds;
    if (mysql_optionsv(impl->mysql, MYSQL_INIT_COMMAND, init.c_str()) != 0) {
      error = clientError(impl->mysql, "cannot set the statement time limit");
      return nullptr;
    }
  }
  if ((settings.connectDeadlineSeconds > 0 || settings.answerDeadlineSeconds > 0) &&
      mysql_optionsv(impl->mysql, MYSQL_OPT_NONBLOCK, 0) != 0) {
    error = clientError(impl->mysql, "cannot make the database connection non-blocking");
    return nullptr;
  }
  impl->settings = settings;
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::ping(std::string& error) {
  if (!impl_->connect(error)) return false;
  MYSQL* m = impl_->mysql;
  int rc = 1;
  bool inTime = true;
  if (impl_->nonblocking()) {
    inTime = drive(
        m, deadlineIn(impl_->settings.answerDeadlineSeconds), [&] { return mysql_ping_start(&rc, m); },
        [&](int events) { return mysql_ping_cont(&rc, m, events); });
  } else {
    rc = mysql_ping(m);
  }
  if (!inTime || rc != 0) {
    error = inTime ? mysql_error(m) : std::string("ping: ") + kPastDeadline;
    return false;
  }
  return true;
}

std::unique_ptr<Rows> Connection::execute(const Statement& statement, std::string& error) {
  // A handle whose ping failed tries to connect again, so the failure is the client's own.
  impl_->lastStatementErrno = 0;
  if (!impl_->connect(error)) return nullptr;
  MYSQL* m = impl_->mysql;
  auto rows = std::make_unique<Rows::Impl>();
  rows->stmt = mysql_stmt_init(m);
  if (!rows->stmt) {
    error = mysql_error(m);
    return nullptr;
  }
  rows->mysql = m;
  rows->nonblocking = impl_->nonblocking();
  rows->deadline = deadlineIn(impl_->settings.answerDeadlineSeconds);
  int rc = 0;
  bool inTime = true;
  if (rows->nonblocking) {
    MYSQL_STMT* stmt = rows->stmt;
    inTime = drive(
        m, rows->deadline,
        [&] { return mysql_stmt_prepare_start(&rc, stmt, statement.text.data(), statement.text.size()); },
        [&](int events) { return mysql_stmt_prepare_cont(&rc, stmt, events); });
  } else {
    rc = mysql_stmt_prepare(rows->stmt, statement.text.data(), statement.text.size());
  }
  if (!inTime || rc != 0) {
    error = inTime ? stmtError(rows->stmt) : std::string("prepare: ") + kPastDeadline;
    return nullptr;
  }
  if (mysql_stmt_param_count(rows->stmt) != statement.params.size()) {
    error = "statement expects " + std::to_string(mysql_stmt_param_count(rows->stmt)) + " values, " +
            std::to_string(statement.params.size()) + " given";
    return nullptr;
  }
  std::vector<MYSQL_BIND> params(statement.params.size());
  std::vector<unsigned long> paramLengths(statement.params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::memset(&params[i], 0, sizeof(MYSQL_BIND));
    paramLengths[i] = statement.params[i].size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(statement.params[i].data());
    params[i].buffer_length = paramLengths[i];
    params[i].length = &paramLengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(rows->stmt, params.data()) != 0) {
    error = stmtError(rows->stmt);
    return nullptr;
  }
  if (rows->nonblocking) {
    MYSQL_STMT* stmt = rows->stmt;
    inTime = drive(
        m, rows->deadline, [&] { return mysql_stmt_execute_start(&rc, stmt); },
        [&](int events) { return mysql_stmt_execute_cont(&rc, stmt, events); });
  } else {
    rc = mysql_stmt_execute(rows->stmt);
  }
  if (!inTime || rc != 0) {
    error = inTime ? stmtError(rows->stmt) : std::string("statement: ") + kPastDeadline;
    if (inTime) impl_->lastStatementErrno = mysql_stmt_errno(rows->stmt);
    return nullptr;
  }
  rows->meta = mysql_stmt_result_metadata(rows->stmt);
  size_t n = rows->meta ? mysql_num_fields(rows->meta) : 0;
  MYSQL_FIELD* fields = rows->meta ? mysql_fetch_fields(rows->meta) : nullptr;
  rows->names.resize(n);
  rows->binds.resize(n);
  rows->buffers.assign(n, std::vector<char>(kInitialColumnBytes));
  rows->lengths.assign(n, 0);
  rows->nulls.assign(n, 0);
  rows->errors.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    rows->names[i] = fields[i].name ? fields[i].name : "";
    std::memset(&rows->binds[i], 0, sizeof(MYSQL_BIND));
    rows->binds[i].buffer_type = MYSQL_TYPE_STRING;
    rows->binds[i].length = &rows->lengths[i];
    rows->binds[i].is_null = &rows->nulls[i];
    rows->binds[i].error = &rows->errors[i];
  }
  rows->bindBuffers();
  if (n > 0 && mysql_stmt_bind_result(rows->stmt, rows->binds.data()) != 0) {
    error = stmtError(rows->stmt);
    return nullptr;
  }
  return std::unique_ptr<Rows>(new Rows(std::move(rows)));
}

bool Connection::stoppedByTimeLimit() const { return impl_->lastStatementErrno == ER_STATEMENT_TIMEOUT; }

void Connection::close() { impl_->close(); }

bool Rows::stoppedByTimeLimit() const { return impl_->failedErrno == ER_STATEMENT_TIMEOUT; }

unsigned long Connection::threadId() const {
  return impl_->connected && impl_->mysql ? mysql_thread_id(impl_->mysql) : 0;
}

bool killQuery(const DbSettings& settings, unsigned long threadId, std::string& error) {
  DbSettings own = settings;
  own.maxStatementSeconds.clear();
  auto killer = Connection::open(own, error);
  if (!killer || !killer->impl_->connect(error)) return false;
  // Only a decimal number enters the statement.
  const std::string text = "KILL QUERY " + std::to_string(threadId);
  if (mysql_real_query(killer->impl_->mysql, text.data(), text.size()) != 0) {
    error = clientError(killer->impl_->mysql, "cannot stop the statement");
    return false;
  }
  return true;
}

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::~Rows() = default;

Rows::Fetch Rows::next(std::vector<std::string>& columns, std::string& error) {
  Impl& r = *impl_;
  if (!r.failure.empty()) {
    error = r.failure;
    return r.failedAs;
  }
  if (!r.stmt) return Fetch::End;
  bool inTime = true;
  const int rc = r.fetch(inTime);
  if (!inTime) {  // the answer deadline passed: the rows so far are not all
    Fetch f = r.fail(std::string("rows: ") + kPastDeadline, error, Fetch::StatementFailed);
    r.close();
    return f;
  }
  if (rc == MYSQL_NO_DATA) return Fetch::End;
  // The server failed or went away while the rows streamed: the rows so far are not all.
  if (rc == 1) {
    r.failedErrno = mysql_stmt_errno(r.stmt);
    return r.fail(fetchError(r.stmt), error, Fetch::StatementFailed);
  }
  const size_t n = r.binds.size();
  columns.resize(n);
  // Columns longer than their buffer are read again straight into columns; the bound
  // buffers grow only once the whole row has been read.
  std::vector<size_t> grown;
  for (size_t i = 0; i < n; ++i) {
    if (r.nulls[i])
      return r.fail("cannot read column " + std::to_string(i + 1) + " (" + r.names[i] + ") as text: it is NULL",
                    error);
    const unsigned long len = r.lengths[i];
    if (len <= r.buffers[i].size()) {
      columns[i].assign(r.buffers[i].data(), len);
      continue;
    }
    columns[i].resize(len);
    MYSQL_BIND one = r.binds[i];
    one.buffer = columns[i].data();
    one.buffer_length = len;
    if (mysql_stmt_fetch_column(r.stmt, &one, static_cast<unsigned>(i), 0) != 0)
      return r.fail("cannot read column " + std::to_string(i + 1) + " (" + r.names[i] + "): " + stmtError(r.stmt),
                    error);
    grown.push_back(i);
  }
  if (!grown.empty()) {  // the next rows fetch straight into larger buffers
    std::vector<std::vector<char>> old;
    old.reserve(grown.size());
    for (size_t i : grown) {
      old.push_back(std::move(r.buffers[i]));
      r.buffers[i] = std::vector<char>(r.lengths[i]);
    }
    r.bindBuffers();
    if (mysql_stmt_bind_result(r.stmt, r.binds.data()) != 0) {
      Fetch f = r.fail("cannot bind the grown column buffers: " + stmtError(r.stmt), error);
      // The statement may still point at the old buffers: it goes while they live.
      r.close();
      return f;
    }
  }
  return Fetch::Row;
}

void Rows::close() { impl_->close(); }

}  // namespace tarn
