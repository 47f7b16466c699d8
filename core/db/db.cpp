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

// The stack of a non-blocking session's calls. The client's default (256 KiB) is past
// the allocator's fixed mmap threshold (128 KiB, see main), so every replica session
// would map and unmap its own, and a search fanning out to hundreds of lines spent its
// time there; the sessions use no TLS, whose handshake is what needs the deeper stack.
constexpr size_t kNonblockingStackBytes = 120 << 10;

// With a socket file the client wants "localhost" for a host.
const char* hostOf(const DbSettings& s) { return s.socket.empty() ? s.host.c_str() : "localhost"; }
const char* socketOf(const DbSettings& s) { return s.socket.empty() ? nullptr : s.socket.c_str(); }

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
    if (!mysql_real_connect(mysql, hostOf(settings), settings.user.c_str(), settings.password.c_str(),
                            settings.database.c_str(), settings.port, socketOf(settings), 0)) {
      error = mysql_error(mysql);
      connectError = error.empty() ? "cannot connect to the database" : error;
      return false;
    }
    connected = true;
    return true;
  }
};

struct Rows::Impl {
  MYSQL_STMT* stmt = nullptr;
  MYSQL_RES* meta = nullptr;
  std::vector<std::string> names;
  std::vector<MYSQL_BIND> binds;
  // Vectors, not strings: moving one keeps its bytes where the statement was bound to them.
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  // The bound values, kept until the statement has been sent.
  std::vector<MYSQL_BIND> params;
  std::vector<unsigned long> paramLengths;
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
  // Binds the statement's values (as strings) to the prepared statement; false with error set.
  [[nodiscard]] bool bindParams(const Statement& statement, std::string& error);
  // Reads the result's columns and binds a text buffer to each; false with error set.
  [[nodiscard]] bool bindResults(std::string& error);
  // The row that a fetch with result rc gave, as Rows::next reports it.
  [[nodiscard]] Fetch take(int rc, std::vector<std::string>& columns, std::string& error);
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

namespace {

// Sets the session options of settings on a new handle m; false with error set.
bool setOptions(MYSQL* m, const DbSettings& settings, bool nonblocking, std::string& error) {
  // TCP unless a socket file is named: this client takes an empty host or "localhost"
  // as its default Unix socket.
  unsigned protocol = settings.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  if (mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol) != 0) {
    error = clientError(m, "cannot choose the database connection's protocol");
    return false;
  }
  if (mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, settings.charset.c_str()) != 0) {
    error = clientError(m, "cannot set the database character set " + settings.charset);
    return false;
  }
  if (settings.connectTimeoutSeconds != 0 &&
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &settings.connectTimeoutSeconds) != 0) {
    error = clientError(m, "cannot set the database connect time-out");
    return false;
  }
  if (settings.readTimeoutSeconds != 0 && mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &settings.readTimeoutSeconds) != 0) {
    error = clientError(m, "cannot set the database read time-out");
    return false;
  }
  if (!settings.maxStatementSeconds.empty()) {
    std::string init = "SET SESSION max_statement_time=" + settings.maxStatementSeconds;
    if (mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str()) != 0) {
      error = clientError(m, "cannot set the statement time limit");
      return false;
    }
  }
  size_t stackBytes = kNonblockingStackBytes;
  if (nonblocking && mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stackBytes) != 0) {
    error = clientError(m, "cannot make the database connection non-blocking");
    return false;
  }
  return true;
}

// A new client handle with the session options of settings, or null with error set. A
// non-blocking handle answers through the client's _start/_cont calls.
MYSQL* newHandle(const DbSettings& settings, bool nonblocking, std::string& error) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    error = "cannot allocate a database handle";
    return nullptr;
  }
  if (!setOptions(m, settings, nonblocking, error)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::open(const DbSettings& settings, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->mysql = newHandle(settings, false, error);
  if (!impl->mysql) return nullptr;
  impl->settings = settings;
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::ping(std::string& error) {
  if (!impl_->connect(error)) return false;
  if (mysql_ping(impl_->mysql) != 0) {
    error = mysql_error(impl_->mysql);
    return false;
  }
  return true;
}

bool Rows::Impl::bindParams(const Statement& statement, std::string& error) {
  if (mysql_stmt_param_count(stmt) != statement.params.size()) {
    error = "statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " values, " +
            std::to_string(statement.params.size()) + " given";
    return false;
  }
  params.assign(statement.params.size(), MYSQL_BIND{});
  paramLengths.assign(statement.params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    paramLengths[i] = statement.params[i].size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(statement.params[i].data());
    params[i].buffer_length = paramLengths[i];
    params[i].length = &paramLengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) {
    error = stmtError(stmt);
    return false;
  }
  return true;
}

bool Rows::Impl::bindResults(std::string& error) {
  meta = mysql_stmt_result_metadata(stmt);
  size_t n = meta ? mysql_num_fields(meta) : 0;
  MYSQL_FIELD* fields = meta ? mysql_fetch_fields(meta) : nullptr;
  names.resize(n);
  binds.resize(n);
  buffers.assign(n, std::vector<char>(kInitialColumnBytes));
  lengths.assign(n, 0);
  nulls.assign(n, 0);
  errors.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    names[i] = fields[i].name ? fields[i].name : "";
    std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  bindBuffers();
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
    error = stmtError(stmt);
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
  if (mysql_stmt_prepare(rows->stmt, statement.text.data(), statement.text.size()) != 0) {
    error = stmtError(rows->stmt);
    return nullptr;
  }
  if (!rows->bindParams(statement, error)) return nullptr;
  if (mysql_stmt_execute(rows->stmt) != 0) {
    error = stmtError(rows->stmt);
    impl_->lastStatementErrno = mysql_stmt_errno(rows->stmt);
    return nullptr;
  }
  if (!rows->bindResults(error)) return nullptr;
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
  return r.take(mysql_stmt_fetch(r.stmt), columns, error);
}

Rows::Fetch Rows::Impl::take(int rc, std::vector<std::string>& columns, std::string& error) {
  if (rc == MYSQL_NO_DATA) return Fetch::End;
  // The server failed or went away while the rows streamed: the rows so far are not all.
  if (rc == 1) {
    failedErrno = mysql_stmt_errno(stmt);
    return fail(fetchError(stmt), error, Fetch::StatementFailed);
  }
  const size_t n = binds.size();
  columns.resize(n);
  // Columns longer than their buffer are read again straight into columns; the bound
  // buffers grow only once the whole row has been read.
  std::vector<size_t> grown;
  for (size_t i = 0; i < n; ++i) {
    if (nulls[i])
      return fail("cannot read column " + std::to_string(i + 1) + " (" + names[i] + ") as text: it is NULL", error);
    const unsigned long len = lengths[i];
    if (len <= buffers[i].size()) {
      columns[i].assign(buffers[i].data(), len);
      continue;
    }
    columns[i].resize(len);
    MYSQL_BIND one = binds[i];
    one.buffer = columns[i].data();
    one.buffer_length = len;
    if (mysql_stmt_fetch_column(stmt, &one, static_cast<unsigned>(i), 0) != 0)
      return fail("cannot read column " + std::to_string(i + 1) + " (" + names[i] + "): " + stmtError(stmt), error);
    grown.push_back(i);
  }
  if (!grown.empty()) {  // the next rows fetch straight into larger buffers
    std::vector<std::vector<char>> old;
    old.reserve(grown.size());
    for (size_t i : grown) {
      old.push_back(std::move(buffers[i]));
      buffers[i] = std::vector<char>(lengths[i]);
    }
    bindBuffers();
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
      Fetch f = fail("cannot bind the grown column buffers: " + stmtError(stmt), error);
      // The statement may still point at the old buffers: it goes while they live.
      close();
      return f;
    }
  }
  return Fetch::Row;
}

void Rows::close() { impl_->close(); }

// ---- statements side by side on one thread ----

struct PendingStatement::Impl {
  enum class Stage { Connect, Ping, Prepare, Execute, Fetch };

  MYSQL* mysql = nullptr;
  DbSettings settings;
  StatementDeadlines deadlines;
  Statement statement;
  Stage stage = Stage::Connect;
  State state = State::Running;
  int status = 0;                                 // what the client's call in progress waits for
  std::optional<Clock::time_point> deadline;      // of the stage in progress
  std::optional<Clock::time_point> ownWait;       // the end of a wait the client asked for itself
  std::optional<Stage> expired;                   // the stage whose deadline passed
  MYSQL* connected = nullptr;                     // what the connect call gave
  int rc = 0;                                     // what the other calls gave
  std::unique_ptr<Rows::Impl> result;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::string error;

  ~Impl() { close(); }
  void close() {
    result.reset();  // the statement goes before its session
    if (mysql) mysql_close(mysql);
    mysql = nullptr;
  }

  // Starts the first stage.
  void begin() {
    guarded([&] { enter(Stage::Connect); });
  }
  // Goes on with the call in progress after the socket showed events.
  void resume(int events) {
    guarded([&] { status = cont(events); });
  }
  // The stage's deadline passed: the socket is shut down, so the call in progress fails
  // at once, and the statement fails with it (after a ping, the statement still runs and
  // fails on the closed session, since the ping's outcome decides nothing).
  void expire() {
    expired = stage;
    if (const int fd = static_cast<int>(mysql_get_socket(mysql)); fd >= 0) {
      // Closed with a reset, not a FIN: a session given up on keeps neither its port (in
      // FIN_WAIT or TIME_WAIT) nor the server's side, so a search fanning out to many
      // lines of one silent server does not use up the ports to it.
      const linger abort{1, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(fd, SHUT_RDWR);
    }
    constexpr int kWaitBits = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;
    for (int i = 0; i < 8 && state == State::Running; ++i)
      resume(status & kWaitBits ? status & kWaitBits : MYSQL_WAIT_TIMEOUT);
    // A call that still waits on the closed socket counts as failed all the same.
    if (state == State::Running) fail(pastDeadline(stage));
  }

 private:
  // Runs step, then every stage that ends at once; a failure to allocate fails the statement.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
      while (state == State::Running && status == 0) finish();
    } catch (const std::exception& e) {
      fail(e.what());
    }
    ownWait.reset();
    if (state == State::Running && (status & MYSQL_WAIT_TIMEOUT))
      ownWait = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  }

  [[nodiscard]] static std::string pastDeadline(Stage s) {
    switch (s) {
      case Stage::Connect:
        return std::string("cannot connect: ") + kPastDeadline;
      case Stage::Ping:
        return std::string("ping: ") + kPastDeadline;
      case Stage::Prepare:
        return std::string("prepare: ") + kPastDeadline;
      case Stage::Execute:
        return std::string("statement: ") + kPastDeadline;
      case Stage::Fetch:
        break;
    }
    return std::string("rows: ") + kPastDeadline;
  }

  void fail(std::string text) {
    state = State::Failed;
    error = std::move(text);
    status = 0;
  }

  // Starts the call of stage s.
  void enter(Stage s) {
    stage = s;
    if (s == Stage::Connect) deadline = deadlineIn(deadlines.connectSeconds);
    // Each answer has its own deadline: the ping's, then the statement's with all its rows.
    if (s == Stage::Ping || s == Stage::Prepare) deadline = deadlineIn(deadlines.answerSeconds);
    switch (s) {
      case Stage::Connect:
        status = mysql_real_connect_start(&connected, mysql, hostOf(settings), settings.user.c_str(),
                                          settings.password.c_str(), settings.database.c_str(), settings.port,
                                          socketOf(settings), 0);
        return;
      case Stage::Ping:
        status = mysql_ping_start(&rc, mysql);
        return;
      case Stage::Prepare:
        result = std::make_unique<Rows::Impl>();
        result->stmt = mysql_stmt_init(mysql);
        if (!result->stmt) return fail(clientError(mysql, "cannot make a statement handle"));
        status = mysql_stmt_prepare_start(&rc, result->stmt, statement.text.data(), statement.text.size());
        return;
      case Stage::Execute:
        status = mysql_stmt_execute_start(&rc, result->stmt);
        return;
      case Stage::Fetch:
        status = mysql_stmt_fetch_start(&rc, result->stmt);
        return;
    }
  }

  [[nodiscard]] int cont(int events) {
    switch (stage) {
      case Stage::Connect:
        return mysql_real_connect_cont(&connected, mysql, events);
      case Stage::Ping:
        return mysql_ping_cont(&rc, mysql, events);
      case Stage::Prepare:
        return mysql_stmt_prepare_cont(&rc, result->stmt, events);
      case Stage::Execute:
        return mysql_stmt_execute_cont(&rc, result->stmt, events);
      case Stage::Fetch:
        break;
    }
    return mysql_stmt_fetch_cont(&rc, result->stmt, events);
  }

  // The call of the stage in progress has ended: judges it and starts the next one.
  void finish() {
    // Past a deadline (but the ping's) the statement has failed, whatever the call says.
    if (expired && *expired != Stage::Ping) return fail(pastDeadline(*expired));
    switch (stage) {
      case Stage::Connect:
        if (!connected) return fail(clientError(mysql, "cannot connect to the database"));
        return enter(Stage::Ping);
      case Stage::Ping:
        return enter(Stage::Prepare);
      case Stage::Prepare:
        if (rc != 0) return fail(stmtError(result->stmt));
        if (std::string e; !result->bindParams(statement, e)) return fail(e);
        return enter(Stage::Execute);
      case Stage::Execute:
        if (rc != 0) return fail(stmtError(result->stmt));
        if (std::string e; !result->bindResults(e)) return fail(e);
        return enter(Stage::Fetch);
      case Stage::Fetch: {
        std::string e;
        switch (result->take(rc, columns, e)) {
          case Rows::Fetch::Row:
            rows.push_back(std::move(columns));
            columns.clear();
            return enter(Stage::Fetch);
          case Rows::Fetch::End:
            state = State::Done;
            return;
          case Rows::Fetch::Failed:
          case Rows::Fetch::StatementFailed:
            return fail(e);
        }
      }
    }
  }
};

PendingStatement::PendingStatement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingStatement::~PendingStatement() = default;

std::unique_ptr<PendingStatement> PendingStatement::start(const DbSettings& settings, StatementDeadlines deadlines,
                                                          Statement statement, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->mysql = newHandle(settings, true, error);
  if (!impl->mysql) return nullptr;
  impl->settings = settings;
  impl->deadlines = deadlines;
  impl->statement = std::move(statement);
  impl->begin();
  return std::unique_ptr<PendingStatement>(new PendingStatement(std::move(impl)));
}

PendingStatement::State PendingStatement::state() const { return impl_->state; }

const std::vector<std::vector<std::string>>& PendingStatement::rows() const { return impl_->rows; }

const std::string& PendingStatement::error() const { return impl_->error; }

void PendingStatement::close() { impl_->close(); }

void waitForAny(std::span<PendingStatement* const> statements) {
  using Impl = PendingStatement::Impl;
  std::vector<Impl*> running;
  for (PendingStatement* s : statements)
    if (s && s->impl_->state == PendingStatement::State::Running) running.push_back(s->impl_.get());
  if (running.empty()) return;

  // Deadlines and the client's own waits that have passed need no poll.
  const Clock::time_point now = Clock::now();
  bool moved = false;
  for (Impl* i : running) {
    if (i->deadline && now >= *i->deadline) {
      i->expire();
      moved = true;
    } else if (i->ownWait && now >= *i->ownWait) {
      i->resume(MYSQL_WAIT_TIMEOUT);
      moved = true;
    }
  }
  if (moved) return;

  std::vector<pollfd> fds(running.size());
  std::optional<Clock::time_point> wake;
  auto earliest = [&](const std::optional<Clock::time_point>& t) {
    if (t && (!wake || *t < *wake)) wake = t;
  };
  for (size_t k = 0; k < running.size(); ++k) {
    const Impl& i = *running[k];
    fds[k].fd = static_cast<int>(mysql_get_socket(i.mysql));
    if (i.status & MYSQL_WAIT_READ) fds[k].events |= POLLIN;
    if (i.status & MYSQL_WAIT_WRITE) fds[k].events |= POLLOUT;
    if (i.status & MYSQL_WAIT_EXCEPT) fds[k].events |= POLLPRI;
    earliest(i.deadline);
    earliest(i.ownWait);
  }
  // An interrupted or ended wait leaves the clocks to the next round.
  if (::poll(fds.data(), fds.size(), pollMillisLeft(wake)) <= 0) return;
  for (size_t k = 0; k < running.size(); ++k) {
    const short revents = fds[k].revents;
    if (revents == 0) continue;
    int events = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) events |= MYSQL_WAIT_READ;
    if (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) events |= MYSQL_WAIT_WRITE;
    if (revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
    running[k]->resume(events & (running[k]->status | MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
  }
}

}  // namespace tarn
