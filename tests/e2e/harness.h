// Shared pieces of the end-to-end tests: the server under test started from a working
// directory of the test's own, a raw HTTP/1.1 client, and admin access to the private
// MariaDB servers that scripts/test starts (scripts/db). Only 127.0.0.0/8 is ever used.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::e2e {

// One parsed HTTP response.
struct HttpResponse {
  int status = 0;  // 0 when no response came (connection closed, time-out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of this name (case-insensitive), empty when none.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> headersNamed(std::string_view name) const;
};

// A new connection to 127.0.0.1:8080 whose reads and writes time out after timeoutMs,
// or -1 when none could be made.
[[nodiscard]] int connectLocal(int timeoutMs = 10000);
// The same to any loopback address and port, IPv4 ("127.0.0.2") or IPv6 ("::1");
// timeoutMs 0: reads and writes wait as long as it takes.
[[nodiscard]] int connectTo(const std::string& host, unsigned short port, int timeoutMs = 10000);

// Sends raw bytes to 127.0.0.1:8080 on a new connection and reads one response
// (Content-Length bodies; a HEAD request reads headers only). Times out after timeoutMs.
HttpResponse rawRequest(std::string_view bytes, bool head = false, int timeoutMs = 10000);

// The same to host:port.
HttpResponse rawRequestTo(const std::string& host, unsigned short port, std::string_view bytes, int timeoutMs = 10000,
                          bool head = false);

// Reads one response from a connection of the test's own (Content-Length bodies; a HEAD
// answer is its headers), leaving the connection open; status 0 when none came.
HttpResponse readResponse(int fd, bool head = false);

// Everything the server sent on one connection, and whether it closed the connection.
struct Exchange {
  std::string bytes;
  bool closed = false;
};

// Sends raw bytes on a new connection and reads until the server closes it (or timeoutMs
// pass without a byte, which counts as not closed).
Exchange rawExchange(std::string_view bytes, int timeoutMs = 10000);

// How many times needle occurs in haystack (overlapping occurrences count).
size_t countOf(const std::string& haystack, std::string_view needle);

// The bytes of a GET of target ("/json?q=a") with extra header lines ("Cookie: ws=1"),
// asking the server to close the connection after its answer.
[[nodiscard]] std::string getRequest(std::string_view target, const std::vector<std::string>& headers = {});
// The bytes of a POST of an application/x-www-form-urlencoded body, likewise.
[[nodiscard]] std::string postRequest(std::string_view target, std::string_view body,
                                      const std::vector<std::string>& headers = {});

// A GET of target ("/json?q=a") with extra header lines ("Cookie: ws=1").
HttpResponse get(std::string_view target, const std::vector<std::string>& headers = {});
// A POST of an application/x-www-form-urlencoded body.
HttpResponse postForm(std::string_view target, std::string_view body, const std::vector<std::string>& headers = {});

// Settings (TARN_* names and values) one test server starts with, over the environment's;
// `Settings` below sets them for every server started while it lives.
using ServerSettings = std::vector<std::pair<std::string, std::string>>;

// How a server under test starts: its settings, and the address it is awaited on.
struct ServerOptions {
  ServerSettings settings;
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
};

// The server under test: build/tarn started in a fresh working directory holding a
// copy of coreassets/ (and res.csv when given), with the database settings of the
// environment. Stopped (SIGKILL) by the destructor.
class Server {
 public:
  explicit Server(std::string resCsv = "", bool withResCsv = false);
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::string& workDir() const { return workDir_; }
  // Everything the server wrote to standard output / standard error so far.
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;
  [[nodiscard]] int pid() const { return pid_; }
  // Writes res.csv in the working directory (removes it when remove is true).
  void writeResCsv(std::string_view content, bool remove = false) const;
  // Sends sig to the server.
  void signal(int sig) const;
  // Waits up to timeout for the server to exit: its exit status, or -1 when it was
  // killed by a signal or still runs (it is then left to the destructor).
  int waitExit(std::chrono::milliseconds timeout);

 private:
  void start(const ServerOptions& options);

  std::string workDir_;
  int pid_ = -1;
};

// How a server that was to fail at start ended.
struct StartFailure {
  bool exited = false;  // false: still running after 10 s (then killed)
  int status = -1;      // its exit status
  std::string stderrText;
};
// Starts build/tarn in workDir with these settings over the environment's and waits
// for it to exit.
StartFailure runUntilExit(const std::string& workDir, const ServerSettings& settings = {});

// Runs SQL (several statements allowed) as the admin user on the private MariaDB at
// address (127.0.0.1 = the local index); fails the test on error.
void adminSql(std::string_view sql, const std::string& address = "127.0.0.1");
// Runs one query as admin and returns its rows, every column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> adminQuery(std::string_view sql, const std::string& address = "127.0.0.1");
// Loads a fixture file of tests/fixtures into the local index (replacing tindex rows).
void loadFixture(const std::string& name, const std::string& address = "127.0.0.1");

// Starts / stops the private MariaDB at address through scripts/db.
void startDatabase(const std::string& address = "127.0.0.1");
void stopDatabase(const std::string& address = "127.0.0.1");

// The path of a file in the source tree.
[[nodiscard]] std::string sourcePath(std::string_view relative);

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string readFile(const std::string& path);

// Polls cond until it holds; false when it still does not after the time-out. What the
// server does after answering (closing its sessions, its descriptors) settles a moment
// later than the answer.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

using Ids = std::vector<std::string>;

// A JSON results page as a client reads it.
struct JsonPage {
  int status = 0;
  std::string contentType;
  bool parsed = false;  // the body is a results document: query, page, findMore, results
  Ids ids;              // the ids of the results, in order
  std::string query, page;
  bool findMore = false;
  boost::json::value doc;  // the whole document, null when the body is no JSON
};

// The target of a JSON search for q (blanks sent as %20), on page p when p is not 0.
[[nodiscard]] std::string jsonTarget(std::string_view q, int p = 0);
// A GET of a JSON results page; the test fails when the answer is not one.
JsonPage getJsonPage(std::string_view target, const std::vector<std::string>& headers = {}, int timeoutMs = 10000);

}  // namespace tarn::e2e

// ---- Helpers of the fault and bad-input battery ----------------------------------

struct st_mysql;

namespace tarn::e2e {

// The text of the first <title> of an HTML page; empty when it has none.
[[nodiscard]] std::string htmlTitle(const std::string& html);
// The <title> of a template file under coreassets/ of the source tree ("error.html").
[[nodiscard]] std::string assetTitle(const std::string& file);

// The number of entries of /proc/PID/<which> ("fd" or "task"); -1 when unreadable.
[[nodiscard]] int procEntries(int pid, const char* which);
// True while pid is a running child process (not exited, not a zombie).
[[nodiscard]] bool processRunning(int pid);

// One raw request with its own time-out, and how long the answer took.
struct TimedResponse {
  HttpResponse response;
  double ms = 0;
};
TimedResponse timedRequest(std::string_view bytes, int timeoutMs = 10000);

// The ids of the local index's sessions of the user guest that wait for a table lock,
// once at least count of them do (fewer after 10 s).
[[nodiscard]] std::vector<long> waitingGuestSessions(size_t count = 1);

// The data directory of the private MariaDB at address ($TARN_DB_ROOT/ADDRESS).
[[nodiscard]] std::string databaseDir(const std::string& address = "127.0.0.1");

// An admin session on the private MariaDB at address that stays open between
// statements, for LOCK TABLES and KILL. Closed by the destructor; failures of a closed
// or broken session are reported through the return values only.
class AdminSession {
 public:
  explicit AdminSession(const std::string& address = "127.0.0.1");
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // Runs one statement and discards its rows; the server's error text when it fails.
  bool run(std::string_view sql, std::string* error = nullptr);
  void close();

 private:
  st_mysql* m_ = nullptr;
};

}  // namespace tarn::e2e

// ---- Helpers of the limit and deadline tests --------------------------------------

#include <atomic>
#include <initializer_list>
#include <optional>
#include <thread>

namespace tarn::e2e {

// Sets environment variables for the servers started while it lives.
class Settings {
 public:
  Settings(std::initializer_list<std::pair<const char*, const char*>> values);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Sends bytes on fd, then reads until the server closes or ms pass without a byte.
// Returns what came and sets closed. A send the server refuses midway just stops.
std::string sendAndRead(int fd, const std::string& bytes, bool& closed, int ms = 10000);

// The status of the first response in bytes; 0 when they do not begin with one.
[[nodiscard]] int statusOf(const std::string& bytes);

// A stand-in replica on address:3306 (an address of 127.0.0.0/8 no database uses).
// Silent: accepts and never writes a byte. Otherwise it relays each connection to the
// real server at upstream:3306, and trickles what that server sends, one byte every
// interval: from the greeting on (TrickleGreeting), or from the answer to the first
// statement run on the connection (TrickleAnswer).
class FakeReplica {
 public:
  enum class Mode { Silent, TrickleGreeting, TrickleAnswer };
  FakeReplica(const char* address, Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(500),
              const char* upstream = "127.0.0.2");
  ~FakeReplica();
  FakeReplica(const FakeReplica&) = delete;
  FakeReplica& operator=(const FakeReplica&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }
  // Connections accepted so far, and how many of them are still open on the client's side.
  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] int open() const { return open_; }

 private:
  void relay(int client);

  Mode mode_;
  std::chrono::milliseconds interval_;
  std::string upstream_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, open_{0};
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace tarn::e2e
