/*
 * Runs the server binary as a child process in a scratch directory, talks to it over plain
 * sockets, and prepares or inspects its databases through admin logins. Requests are built as raw
 * bytes, sent on a fresh connection, read until the response is complete, and parsed into status,
 * headers and body. The child inherits the environment at fork, so variables set through Settings
 * take effect only for servers started while that object is alive. Database sockets and password
 * files are all looked up under one root directory. FakeReplica listens on the database port and
 * either stays mute or relays to a real database, slowing the answers down.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarn::e2e {
namespace {

// Every e2e test process shares port 8080 and the local index, so one runs at a time,
// whoever started it; the lock (TARN_E2E_LOCK names another file) is held until the
// process exits.
struct ProcessLock {
  ProcessLock() {
    const char* path = std::getenv("TARN_E2E_LOCK");
    // O_CLOEXEC matters because an flock belongs to the open file description, which forked
    // children share. Without it a server or database started from a test would keep the lock
    // after the test process is gone. If the open fails, the process goes on without a lock.
    int fd = ::open(path && *path ? path : "/tmp/tarn-e2e-harness.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Blocks until the current holder exits. The descriptor is deliberately not kept or closed,
    // since closing it would release the lock.
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
} processLock;

// An empty TARN_DB_ROOT counts as unset.
std::string dbRoot() {
  const char* r = std::getenv("TARN_DB_ROOT");
  return r && *r ? r : sourcePath(".db");
}

// The admin logins use this name and pass no password, so the database must accept the effective
// OS user over its local socket.
std::string osUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

std::string socketFor(const std::string& address) { return dbRoot() + "/" + address + "/mysqld.sock"; }


bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process. One send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the predicate says the buffer holds enough, the peer closes, or time-out.
template <class Enough>
std::string readUntil(int fd, Enough enough) {
  std::string buf;
  char chunk[65536];
  // The predicate also runs on the empty buffer before the first recv, and again after each chunk.
  // A time-out and a close both end the loop, and what has arrived so far is returned.
  while (!enough(buf)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

// The length of a complete response at the start of buf, or 0 when it is not complete.
size_t completeLength(const std::string& buf, bool head) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t headerEnd = end + 4;
  // The answer to a HEAD request may carry a Content-Length but has no body, so waiting for that
  // many bytes would last until the time-out.
  if (head) return headerEnd;
  std::string lower = buf.substr(0, headerEnd);
  // Header names are case-insensitive, so the search runs on a lowered copy of the header block
  // alone; the body is left out of it.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) return 0;  // read to close
  // 17 is the length of the search text, CR LF included, so parsing starts just after the colon;
  // strtoull skips the blank. With a 40-byte header block and a length of 5, the result is 0 until
  // 45 bytes are there.
  size_t len = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
  return buf.size() >= headerEnd + len ? headerEnd + len : 0;
}

HttpResponse parseResponse(const std::string& raw, bool head) {
  HttpResponse r;
  size_t end = raw.find("\r\n\r\n");
  // Anything without an HTTP status line or a finished header block yields the default-constructed
  // response, so callers see a failed request as a value and not as an exception.
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
  size_t sp = raw.find(' ');
  r.status = std::atoi(raw.c_str() + sp + 1);
  size_t at = raw.find("\r\n") + 2;
  // The last header line ends exactly at `end`, so `at` then becomes end + 2 and the loop stops.
  // With no headers at all, `at` starts at end + 2 and the loop is skipped.
  while (at < end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    at = eol + 2;
  }
  if (!head) {
    r.body = raw.substr(end + 4);
    std::string cl = r.header("Content-Length");
    // Drops bytes that follow the declared body. The min keeps resize from padding a truncated
    // body with zero bytes, so a short body stays visibly short.
    if (!cl.empty()) r.body.resize(std::min<size_t>(r.body.size(), std::strtoull(cl.c_str(), nullptr, 10)));
  }
  return r;
}

std::string requestBytes(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                         std::string_view body, bool withBody) {
  std::string req(method);
  req += " ";
  req += target;
  // Connection: close asks the server to end the connection after its answer, which is what ends
  // the read when a response has no Content-Length. The caller's headers are added after these and
  // do not replace them.
  req += " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // The flag is separate from body.empty() so that a POST with an empty body still announces
  // Content-Length: 0.
  if (withBody) {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return req;
}

}  // namespace

int connectLocal(int timeoutMs) { return connectTo("127.0.0.1", 8080, timeoutMs); }

// Takes numeric IPv4 or IPv6 addresses only; a host name matches neither form and gives -1. On
// success the caller owns the descriptor and must close it.
int connectTo(const std::string& host, unsigned short port, int timeoutMs) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  // The family field sits at the same place in sockaddr_storage, sockaddr_in and sockaddr_in6, so
  // it can be read here whichever branch filled it.
  int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 means no limit. The limits are set after connect, so they apply to each later send and recv,
  // not to connecting or to the exchange as a whole.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// an empty string; headersNamed can tell them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first.size() == name.size() && ::strncasecmp(h.first.data(), name.data(), name.size()) == 0) return h.second;
  return {};
}

std::vector<std::string> HttpResponse::headersNamed(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (h.first.size() == name.size() && ::strncasecmp(h.first.data(), name.data(), name.size()) == 0)
      out.push_back(h.second);
  return out;
}

HttpResponse rawRequest(std::string_view bytes, bool head, int timeoutMs) {
  return rawRequestTo("127.0.0.1", 8080, bytes, timeoutMs, head);
}

HttpResponse rawRequestTo(const std::string& host, unsigned short port, std::string_view bytes, int timeoutMs,
                          bool head) {
  int fd = connectTo(host, port, timeoutMs);
  if (fd < 0) return {};
  // The result is ignored on purpose of reading on: a server may answer and close before it has
  // taken the whole request, and that answer is still wanted.
  sendAll(fd, bytes);
  HttpResponse r = readResponse(fd, head);
  ::close(fd);
  return r;
}

// Leaves fd open for the caller. Bytes that arrive beyond the first complete response are read
// from the socket and dropped, so a second response on the same connection may be lost.
HttpResponse readResponse(int fd, bool head) {
  std::string raw = readUntil(fd, [&](const std::string& b) { return completeLength(b, head) != 0; });
  return parseResponse(raw, head);
}

// Unlike rawRequest, this does not stop at a complete response but collects everything until the
// peer closes or the time-out strikes, which shows several responses or stray bytes after one.
Exchange rawExchange(std::string_view bytes, int timeoutMs) {
  Exchange out;
  int fd = connectLocal(timeoutMs);
  if (fd < 0) return out;
  sendAll(fd, bytes);
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Only an orderly close gives 0. A time-out or a reset gives -1 and leaves `closed` as it was.
    if (n == 0) out.closed = true;
    if (n <= 0) break;
    out.bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

size_t countOf(const std::string& haystack, std::string_view needle) {
  size_t count = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

std::string getRequest(std::string_view target, const std::vector<std::string>& headers) {
  return requestBytes("GET", target, headers, "", false);
}

std::string postRequest(std::string_view target, std::string_view body, const std::vector<std::string>& headers) {
  return requestBytes("POST", target, headers, body, true);
}

HttpResponse get(std::string_view target, const std::vector<std::string>& headers) {
  return rawRequest(getRequest(target, headers));
}

HttpResponse postForm(std::string_view target, std::string_view body, const std::vector<std::string>& headers) {
  return rawRequest(postRequest(target, body, headers));
}

namespace {

// The passwords the harness generated, when the environment does not carry them.
void setPasswords() {
  // The file content is used as it is, a trailing newline included, and a missing file gives an
  // empty password. Because the variables are set in the test process itself, later servers
  // inherit them and the files are not read again.
  if (!std::getenv("TARN_DB_PASSWORD")) ::setenv("TARN_DB_PASSWORD", readFile(dbRoot() + "/guest.pw").c_str(), 1);
  if (!std::getenv("TARN_REPLICA_PASSWORD"))
    ::setenv("TARN_REPLICA_PASSWORD", readFile(dbRoot() + "/remote.pw").c_str(), 1);
}

// In a forked child: the settings over the environment, the output files, then the server.
[[noreturn]] void execServer(const std::string& workDir, const ServerSettings& settings, int out, int err) {
  // The directory changes before execl, so a relative TARN_BINARY would be looked up inside
  // workDir.
  if (::chdir(workDir.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::execl(TARN_BINARY, TARN_BINARY, static_cast<char*>(nullptr));
  // Reached only when execl fails. _exit skips the exit handlers and stdio flushing that the child
  // copied from the test process, which would otherwise run twice.
  _exit(127);
}

}  // namespace

Server::Server(std::string resCsv, bool withResCsv) {
  char tmpl[] = "/tmp/tarn-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  workDir_ = ::mkdtemp(tmpl);
  fs::copy(sourcePath("coreassets"), workDir_ + "/coreassets", fs::copy_options::recursive);
  // res.csv has to be in place before start, so that the server finds it in its working directory
  // from the first moment.
  if (withResCsv) writeResCsv(resCsv);
  start(ServerOptions{});
}

Server::Server(const ServerOptions& options) {
  char tmpl[] = "/tmp/tarn-e2e-XXXXXX";
  workDir_ = ::mkdtemp(tmpl);
  fs::copy(sourcePath("coreassets"), workDir_ + "/coreassets", fs::copy_options::recursive);
  start(options);
}

void Server::start(const ServerOptions& options) {
  // Must come before the fork so that the child's environment holds the passwords;
  // options.settings are applied later in the child and override them.
  setPasswords();
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open((workDir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((workDir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    execServer(workDir_, options.settings, out, err);
  }
  // Polls until a connection succeeds: 200 rounds with 25 ms of sleep give about 5 seconds plus
  // the time spent connecting. If the rounds run out, pid_ is kept so that the destructor still
  // kills the child.
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(options.host, options.port, 1000);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be reused by another process; -1 keeps
      // signal, waitExit and the destructor away from it.
      pid_ = -1;
      ADD_FAILURE() << "the server exited at start: " << stderrText();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the server did not listen on " << options.host << ":" << options.port;
}

void Server::signal(int sig) const {
  // The check is essential: kill with pid -1 would signal every process the user is allowed to
  // signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the exit code, or -1 when no child is left, the time runs out, or a signal ended the
// process. After a time-out pid_ is unchanged, so the call can be repeated.
int Server::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For servers expected to refuse to start: runs one in workDir, waits for it to end, and returns
// its exit code and stderr. A process still running at the time-out is killed and reported with
// `exited` false and no exit code of its own.
StartFailure runUntilExit(const std::string& workDir, const ServerSettings& settings) {
  StartFailure out;
  setPasswords();
  int err[2];
  if (::pipe(err) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    int devnull = ::open("/dev/null", O_WRONLY);
    execServer(workDir, settings, devnull, err[1]);
  }
  ::close(err[1]);
  int status = 0;
  out.exited = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!out.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  char chunk[4096];
  // The parent closed its copy of the write end above; without that, this read would never see the
  // end of the data.
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) out.stderrText.append(chunk, static_cast<size_t>(n));
  ::close(err[0]);
  if (out.exited && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // With an error_code, remove_all reports failure without the usual filesystem exception, which
  // must not leave a destructor. The child is killed and reaped first so that it no longer writes
  // into the directory.
  std::error_code ec;
  fs::remove_all(workDir_, ec);
}

std::string Server::stdoutText() const { return readFile(workDir_ + "/stdout.txt"); }
std::string Server::stderrText() const { return readFile(workDir_ + "/stderr.txt"); }

// With `remove` set, the content is ignored and the file is deleted; a file that is already absent
// is no error.
void Server::writeResCsv(std::string_view content, bool remove) const {
  std::string path = workDir_ + "/res.csv";
  if (remove) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

void adminSql(std::string_view sql, const std::string& address) {
  // Going through the command-line client allows scripts of many statements, such as fixtures.
  // --no-defaults keeps the user's own option files from changing the connection.
  std::string cmd = "mariadb --no-defaults --batch --socket='" + socketFor(address) + "' -u '" + osUser() + "' tarn";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(sql.data(), 1, sql.size(), p);
  // pclose waits for the client, so the SQL has been processed when this returns. The ASSERT
  // macros only leave this function; a caller goes on unless it checks for a fatal failure.
  int rc = ::pclose(p);
  ASSERT_EQ(rc, 0) << "SQL failed on " << address << ": " << sql.substr(0, 300);
}

std::vector<std::vector<std::string>> adminQuery(std::string_view sql, const std::string& address) {
  std::vector<std::vector<std::string>> out;
  MYSQL* m = mysql_init(nullptr);
  std::string sock = socketFor(address);
  if (!mysql_real_connect(m, "localhost", osUser().c_str(), nullptr, "tarn", 0, sock.c_str(), 0)) {
    ADD_FAILURE() << "admin connect to " << address << ": " << mysql_error(m);
    // The handle comes from mysql_init and must be freed even when the connection failed, and only
    // after mysql_error has read from it.
    mysql_close(m);
    return out;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "admin query failed: " << mysql_error(m);
    mysql_close(m);
    return out;
  }
  if (MYSQL_RES* res = mysql_store_result(m)) {
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<std::string> cols;
      // The lengths keep values with embedded zero bytes whole. SQL NULL becomes the text NULL, so
      // it looks the same as a column that holds that word.
      for (unsigned i = 0; i < n; ++i) cols.push_back(row[i] ? std::string(row[i], lens[i]) : "NULL");
      out.push_back(std::move(cols));
    }
    mysql_free_result(res);
  }
  mysql_close(m);
  return out;
}

void loadFixture(const std::string& name, const std::string& address) {
  // The truncate and the fixture go out as one script, so the fixture replaces earlier rows. A
  // fixture name that does not exist reads as empty text and leaves the table empty.
  adminSql("TRUNCATE TABLE tindex;\n" + readFile(sourcePath("tests/fixtures/" + name)), address);
}

void startDatabase(const std::string& address) {
  ASSERT_EQ(std::system((sourcePath("scripts/db") + " start " + address).c_str()), 0);
}

void stopDatabase(const std::string& address) {
  ASSERT_EQ(std::system((sourcePath("scripts/db") + " stop " + address).c_str()), 0);
}

std::string sourcePath(std::string_view relative) { return std::string(TARN_SOURCE_DIR) + "/" + std::string(relative); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero time-out.
  // It may have side effects, such as reaping a child, and is not called again once it has
  // returned true.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Escapes spaces only, so other reserved characters must come already escaped. Query "a b" with
// page 2 gives /json?q=a%20b&p=2; page 0 leaves the parameter out.
std::string jsonTarget(std::string_view q, int p) {
  std::string t = "/json?q=";
  for (char c : q) t += c == ' ' ? std::string("%20") : std::string(1, c);
  if (p) t += "&p=" + std::to_string(p);
  return t;
}

namespace {

// The fields of a results document; false when the body is not one.
bool readJsonPage(const std::string& body, JsonPage& p) {
  boost::system::error_code ec;
  p.doc = boost::json::parse(body, ec);
  if (ec || !p.doc.is_object()) return false;
  const auto& o = p.doc.as_object();
  const auto *query = o.if_contains("query"), *page = o.if_contains("page");
  const auto *findMore = o.if_contains("findMore"), *results = o.if_contains("results");
  if (!query || !query->is_string() || !page || !page->is_string() || !findMore || !findMore->is_bool() || !results ||
      !results->is_array())
    return false;
  p.query = query->as_string().c_str();
  p.page = page->as_string().c_str();
  p.findMore = findMore->as_bool();
  for (const auto& row : results->as_array()) {
    const auto* id = row.is_object() ? row.as_object().if_contains("id") : nullptr;
    // Rows before the bad one have already been added to ids; getJsonPage clears them when this
    // fails.
    if (!id || !id->is_string()) return false;
    p.ids.push_back(id->as_string().c_str());
  }
  return true;
}

}  // namespace

// Status and content type are filled in before the body is parsed, so they remain usable when the
// body is not a results document; that case also marks the test as failed.
JsonPage getJsonPage(std::string_view target, const std::vector<std::string>& headers, int timeoutMs) {
  HttpResponse r = rawRequest(getRequest(target, headers), false, timeoutMs);
  JsonPage p;
  p.status = r.status;
  p.contentType = r.header("Content-Type");
  p.parsed = readJsonPage(r.body, p);
  if (!p.parsed) {
    p.ids.clear();
    ADD_FAILURE() << "no JSON results page for " << target << ": " << r.body.substr(0, 300);
  }
  return p;
}

}  // namespace tarn::e2e

// ---- Helpers of the fault and bad-input battery ----------------------------------

namespace tarn::e2e {

std::string htmlTitle(const std::string& html) {
  size_t a = html.find("<title>");
  size_t b = a == std::string::npos ? a : html.find("</title>", a);
  // 7 is the length of the opening tag. A missing opening or closing tag gives an empty string.
  return b == std::string::npos ? "" : html.substr(a + 7, b - a - 7);
}

std::string assetTitle(const std::string& file) { return htmlTitle(readFile(sourcePath("coreassets/" + file))); }

// Counts the entries of a directory under /proc/<pid>, such as fd or task. The result is -1 when
// it cannot be read, for example because the process is gone, which differs from an empty
// directory.
int procEntries(int pid, const char* which) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + which, ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

bool processRunning(int pid) {
  // waitpid gives 0 only for a child of this process that has not ended; any other pid counts as
  // not running. A child that has ended is reaped here, so its exit status is no longer available
  // to a later wait.
  if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may contain some itself, so the last one is
  // searched for. In "12 (a) b) S 1" the state letter S is two characters after it; Z marks a
  // zombie.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The measured time covers connecting, sending and reading up to the complete response, or up to
// the time-out.
TimedResponse timedRequest(std::string_view bytes, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  TimedResponse t;
  t.response = rawRequest(bytes, false, timeoutMs);
  t.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return t;
}

std::vector<long> waitingGuestSessions(size_t count) {
  std::vector<long> ids;
  eventually([&] {
    auto rows = adminQuery(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'guest' AND STATE LIKE '%lock%'");
    // ids is filled only once enough sessions wait, so a time-out returns an empty list and not a
    // partial one. More than `count` may be returned.
    if (rows.size() < count) return false;
    for (const auto& row : rows) ids.push_back(std::atol(row[0].c_str()));
    return true;
  });
  return ids;
}

std::string databaseDir(const std::string& address) { return dbRoot() + "/" + address; }

AdminSession::AdminSession(const std::string& address) {
  m_ = mysql_init(nullptr);
  std::string sock = socketFor(address);
  if (!mysql_real_connect(m_, "localhost", osUser().c_str(), nullptr, "tarn", 0, sock.c_str(), 0)) {
    ADD_FAILURE() << "admin connect to " << address << ": " << mysql_error(m_);
    // Resets m_ to null, the closed state in which run reports an error and the destructor does
    // nothing.
    close();
  }
}

AdminSession::~AdminSession() { close(); }

// All calls share one connection, so a transaction or lock opened by one statement lasts into the
// next until it is ended or the session closes.
bool AdminSession::run(std::string_view sql, std::string* error) {
  if (!m_) {
    if (error) *error = "session closed";
    return false;
  }
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
    if (error) *error = mysql_error(m_);
    return false;
  }
  // A result set has to be fetched and freed before the connection accepts another statement;
  // statements without one give null here.
  if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
  return true;
}

void AdminSession::close() {
  if (m_) mysql_close(m_);
  m_ = nullptr;
}

}  // namespace tarn::e2e

namespace tarn::e2e {

Settings::Settings(std::initializer_list<std::pair<const char*, const char*>> values) {
  for (auto [name, value] : values) {
    const char* old = std::getenv(name);
    // Copies the old value before setenv can overwrite it. nullopt records that the variable was
    // unset, so the destructor removes it again and does not leave it set to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
}

Settings::~Settings() {
  for (auto& [name, old] : saved_) old ? (void)::setenv(name, old->c_str(), 1) : (void)::unsetenv(name);
}

// Sends what it can, then collects whatever arrives. `ms` limits each wait for more data and not
// the whole call, so a peer that keeps sending keeps it going. `closed` also becomes true on a
// receive error, and fd stays open for the caller.
std::string sendAndRead(int fd, const std::string& bytes, bool& closed, int ms) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  closed = false;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int statusOf(const std::string& bytes) {
  // The prefix takes 9 characters and the code the next three, so at least 12 are needed:
  // "HTTP/1.1 404" gives 404. Anything else gives 0.
  if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) return 0;
  return std::atoi(bytes.substr(9, 3).c_str());
}

namespace {

// A TCP socket bound to address:port and listening, or -1.
int listenOn(const char* address, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeReplica::FakeReplica(const char* address, Mode mode, std::chrono::milliseconds interval, const char* upstream)
    : mode_(mode), interval_(interval), upstream_(upstream) {
  fd_ = listenOn(address, 3306);
  bound_ = fd_ >= 0;
  // Without the listening socket no thread is started; bound_ tells the test that this address
  // could not be used.
  if (!bound_) return;
  thread_ = std::thread([this] {
    std::vector<int> silent;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the thread notice stop_ even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      ++open_;
      if (mode_ == Mode::Silent) {
        // The connection is accepted but never read or answered, and it stays open until the
        // replica is destroyed. Only relay lowers open_, so these connections remain counted.
        silent.push_back(c);
      } else {
        relays_.emplace_back([this, c] { relay(c); });
      }
    }
    for (int c : silent) ::close(c);
  });
}

FakeReplica::~FakeReplica() {
  stop_ = true;
  // The accept thread is joined first because it alone appends to relays_; after that the list can
  // no longer change while its threads are joined.
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : relays_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

// Relays both ways; what the server sends waits in `pending` and goes out one byte
// every interval once trickling has begun. A client packet of sequence 0 whose command
// is COM_STMT_EXECUTE (0x17) begins it in TrickleAnswer.
void FakeReplica::relay(int client) {
  // A time-out of 0 sets no limit on this socket. If the upstream cannot be reached, the relay
  // loop is skipped and the client is left with an open connection that says nothing.
  int server = connectTo(upstream_, 3306, 0);
  bool trickling = mode_ == Mode::TrickleGreeting;
  std::string pending, fromClient;
  auto nextByte = std::chrono::steady_clock::now();
  bool clientOpen = true;
  char buf[16384];
  while (!stop_ && clientOpen && server >= 0) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The short wait lets the loop come round to send the next trickled byte and to check stop_
    // while both sides are quiet.
    if (::poll(p, 2, 20) < 0) break;
    if (p[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        clientOpen = false;
        break;
      }
      fromClient.append(buf, static_cast<size_t>(n));
      // fromClient is only a copy for spotting commands. It gathers bytes until a packet is whole,
      // since one recv may hold part of a packet or several.
      while (fromClient.size() >= 5) {
        // A packet starts with a three-byte length, low byte first, and a sequence byte. The bytes
        // 05 00 00 00 17 announce 5 bytes of payload whose first is the command, so 9 bytes are
        // consumed in all.
        size_t len = static_cast<unsigned char>(fromClient[0]) | static_cast<unsigned char>(fromClient[1]) << 8 |
                     static_cast<unsigned char>(fromClient[2]) << 16;
        if (fromClient.size() < 4 + len) break;
        if (fromClient[3] == 0 && len > 0 && fromClient[4] == 0x17) trickling = true;
        fromClient.erase(0, 4 + len);
      }
      (void)::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    if (p[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    if (!trickling) {
      if (!pending.empty()) (void)::send(client, pending.data(), pending.size(), MSG_NOSIGNAL);
      pending.clear();
    } else if (!pending.empty() && std::chrono::steady_clock::now() >= nextByte) {
      if (::send(client, pending.data(), 1, MSG_NOSIGNAL) != 1) break;
      pending.erase(0, 1);
      // The interval runs from the moment of sending, so a late byte delays the following ones and
      // is not made up for by a burst.
      nextByte = std::chrono::steady_clock::now() + interval_;
    }
  }
  // The client's side stays open until the client closes it.
  while (!stop_ && clientOpen) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(client, buf, sizeof buf, 0) <= 0) break;
  }
  if (server >= 0) ::close(server);
  ::close(client);
  --open_;
}

}  // namespace tarn::e2e
