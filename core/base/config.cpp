/*
 * Turns named text settings into the one Config object that the process shares. loadConfig()
 * passes the environment lookup to readConfig(), which sends each setting through a reader for its
 * kind. The lenient readers log a malformed value and keep what the field held; the strict ones
 * return a reason, and readConfig() hands back the first such reason. Limits left at 0 that depend
 * on the machine are worked out between these two groups. The shared object is filled in place
 * without a lock, so loading has to end before other threads call config().
 */
#include "base/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/log.h"

namespace tarn {
namespace {

Config& mutableConfig() {
  static Config c;
  return c;
}

// Stores the text unchecked. A variable that is set but empty counts as set: an empty TARN_DB_USER
// replaces "guest" with an empty name.
void readSetting(const SettingSource& source, const char* name, std::string& value) {
  if (const char* v = source(name)) value = v;
}

// A decimal number such as "10" or "0.5": digits with at most one point, nothing else,
// so it can be written into a statement text as it stands.
constexpr DecimalSyntax kSecondsSyntax{.point = true, .maxLength = 20};

// A count: at most nine digits, so every one fits a long.
constexpr DecimalSyntax kCountSyntax{.maxLength = 9};

// A setting that is not a number keeps its default, with one line in the log.
void readNumber(const SettingSource& source, const char* name, double& value) {
  const char* v = source(name);
  if (!v) return;
  // The syntax has no sign and no exponent, so "-1", "1e3" and an empty text are refused here, and
  // strtod below meets only digits and a point.
  if (!isDecimal(v, kSecondsSyntax)) {
    logLine(std::string(name) + " is not a decimal number; keeping " + std::to_string(value));
    return;
  }
  value = std::strtod(v, nullptr);
}

void readCount(const SettingSource& source, const char* name, long& value) {
  const char* v = source(name);
  if (!v) return;
  // Without a sign in the syntax a count is never negative. The length limit counts leading zeros
  // too, so "0000000010" is refused although its value is small.
  const std::optional<int64_t> count = parseDecimal(v, kCountSyntax);
  if (!count) {
    logLine(std::string(name) + " is not a whole number; keeping " + std::to_string(value));
    return;
  }
  value = static_cast<long>(*count);
}

void readDecimalText(const SettingSource& source, const char* name, std::string& value) {
  const char* v = source(name);
  if (!v) return;
  if (!isDecimal(v, kSecondsSyntax)) {
    logLine(std::string(name) + " is not a decimal number; keeping " + value);
    return;
  }
  // Keeps the checked text and not a converted number, so "0.5" stays "0.5" and does not become
  // "0.500000".
  value = v;
}

// "http://" or "https://", a host name or address with an optional port, and an
// optional path of plain characters: an address that can be written into pages as it
// stands. Trailing slashes go.
void readPublicUrl(const SettingSource& source, const char* name, std::string& value) {
  const char* v = source(name);
  if (!v || !*v) return;
  std::string_view url(v);
  while (url.ends_with('/')) url.remove_suffix(1);
  const size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
  const size_t path = url.find('/', scheme);
  const std::string_view host = url.substr(scheme, path == std::string_view::npos ? path : path - scheme);
  const std::string_view rest = path == std::string_view::npos ? std::string_view() : url.substr(path);
  auto plain = [](std::string_view s, std::string_view also) {
    for (char c : s)
      if (!isAsciiAlnum(c) && also.find(c) == std::string_view::npos) return false;
    return true;
  };
  // The host may hold a port and IPv6 brackets, the path only the listed marks. Quotes, "<", "&",
  // "?", "#", "%" and "@" are in neither set, so a query, a user name or page markup cannot get
  // through.
  if (scheme == 0 || host.empty() || url.size() > 255 || !plain(host, ".-:[]") || !plain(rest, "/.-_~")) {
    logLine(std::string(name) + " is not an http:// or https:// address of plain characters; using the request's host");
    return;
  }
  value = url;
}

// text in double quotes, on one line; built by appending, which GCC 12 does not misread
// as it does operator+ here.
[[nodiscard]] std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(oneLine(std::string(text)));
  out.push_back('"');
  return out;
}

// A port from 1 to 65535; 0 when the text is not one.
[[nodiscard]] unsigned portNumber(std::string_view text) {
  // With no sign and at most five digits the value lies between 0 and 99999, so only the upper end
  // needs a test. A written "0" gives the same result as a failure, which suits callers because
  // port 0 is refused as well.
  const std::optional<int64_t> port = parseDecimal(text, DecimalSyntax{.maxLength = 5});
  return port && *port <= 65535 ? static_cast<unsigned>(*port) : 0;
}

// The strict readers of the operating settings: each returns the reason a set value
// cannot be used, empty when it can (or is not set).

[[nodiscard]] std::string readAddress(const SettingSource& source, const char* name, ListenAddress& value,
                                      bool* set = nullptr) {
  const char* v = source(name);
  if (!v) return {};
  std::string error;
  // The parser writes to value only on success, so a refused address leaves the earlier one in
  // place and the set flag untouched.
  if (!parseListenAddress(v, value, error)) return std::string(name) + ": " + error;
  if (set) *set = true;
  return {};
}

[[nodiscard]] std::string readText(const SettingSource& source, const char* name, std::string& value,
                                   size_t maxBytes) {
  const char* v = source(name);
  if (!v) return {};
  std::string_view text(v);
  // Unlike readSetting(), an empty value is an error. To go without an access log or a database
  // socket, the variable must be left unset, not set to nothing.
  if (text.empty()) return std::string(name) + ": empty";
  if (text.size() > maxBytes) return std::string(name) + ": longer than " + std::to_string(maxBytes) + " bytes";
  value = text;
  return {};
}

[[nodiscard]] std::string readPort(const SettingSource& source, const char* name, unsigned& value) {
  const char* v = source(name);
  if (!v) return {};
  unsigned port = portNumber(v);
  if (port == 0) return std::string(name) + ": " + quoted(v) + " is not a port from 1 to 65535";
  value = port;
  return {};
}

[[nodiscard]] std::string readSeconds(const SettingSource& source, const char* name, double& value) {
  const char* v = source(name);
  if (!v) return {};
  if (!isDecimal(v, kSecondsSyntax)) return std::string(name) + ": " + quoted(v) + " is not a decimal number of seconds";
  value = std::strtod(v, nullptr);
  return {};
}

[[nodiscard]] std::string readSwitch(const SettingSource& source, const char* name, bool& value) {
  const char* v = source(name);
  if (!v) return {};
  std::string_view text(v);
  if (text != "0" && text != "1") return std::string(name) + ": " + quoted(v) + " is neither 0 nor 1";
  value = text == "1";
  return {};
}

}  // namespace

bool parseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // Refuses a missing "]", a "]" at the very end and one not followed by ":". The size test must
    // come before the index. For "[::1]:80" close is 4, the host is the 3 characters from 1 and
    // the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = quoted(text);
      error.append(" is not [address]:port");
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. It only
    // parses numeric addresses, so a host name is refused without a lookup. The binary result is
    // dropped; the text is what is kept.
    if (!inet_pton(AF_INET6, std::string(host).c_str(), &a6)) {
      error = quoted(host);
      error.append(" is not an IPv6 address");
      return false;
    }
  } else {
    // Splitting at the last colon lets an IPv6 address without brackets reach the check below:
    // "::1:80" gives the host "::1", which is not IPv4, and the message then tells the operator to
    // add brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = quoted(text);
      error.append(" is not address:port");
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    if (!inet_pton(AF_INET, std::string(host).c_str(), &a4)) {
      error = quoted(host);
      error.append(" is not an IPv4 address (write IPv6 as [address]:port)");
      return false;
    }
  }
  unsigned number = portNumber(port);
  if (number == 0) {
    error = quoted(port);
    error.append(" is not a port from 1 to 65535");
    return false;
  }
  // Written only after both parts have passed, so a failed call leaves out as it was.
  out.host = std::string(host);
  out.port = static_cast<unsigned short>(number);
  return true;
}

std::string formatListenAddress(const ListenAddress& a) {
  // A numeric IPv4 address has no colon, so one colon is enough to tell that brackets are needed.
  bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// Changes c as it goes and does not roll back: when a reason is returned, c already holds the
// settings that were usable.
std::string readConfig(const SettingSource& source, Config& c) {
  readSetting(source, "TARN_DB_USER", c.dbUser);
  readSetting(source, "TARN_DB_PASSWORD", c.dbPassword);
  readSetting(source, "TARN_REPLICA_USER", c.replicaUser);
  readSetting(source, "TARN_REPLICA_PASSWORD", c.replicaPassword);
  readSetting(source, "TARN_BANG_G", c.bangG);
  readSetting(source, "TARN_BANG_B", c.bangB);
  readSetting(source, "TARN_BANG_GI", c.bangGI);
  readSetting(source, "TARN_BANG_BI", c.bangBI);
  readSetting(source, "TARN_BANG_GV", c.bangGV);
  readSetting(source, "TARN_BANG_BV", c.bangBV);
  readSetting(source, "TARN_BANG_GM", c.bangGM);
  readSetting(source, "TARN_BANG_BM", c.bangBM);
  std::string plan;
  readSetting(source, "TARN_PLAN", plan);
  // An unset and an empty TARN_PLAN both leave the text empty and choose Tiered.
  if (plan == "plain") {
    c.plan = SearchPlan::Plain;
  } else if (plan == "tiered-newest") {
    c.plan = SearchPlan::TieredNewest;
  } else if (plan.empty() || plan == "tiered") {
    c.plan = SearchPlan::Tiered;
  } else {
    // The answers are the same either way, so a mistyped value only costs speed.
    logLine("TARN_PLAN: unknown value \"" + plan + "\", using \"tiered\"");
  }
  std::string ranking;
  readSetting(source, "TARN_RANKING", ranking);
  if (ranking == "relevance") {
    c.ranking = Ranking::Relevance;
  } else if (!ranking.empty() && ranking != "branches") {
    logLine("TARN_RANKING: unknown value \"" + ranking + "\", using \"branches\"");
  }
  readNumber(source, "TARN_HEAD_TIMEOUT", c.headTimeoutSeconds);
  readNumber(source, "TARN_IDLE_TIMEOUT", c.idleTimeoutSeconds);
  readNumber(source, "TARN_BODY_TIMEOUT", c.bodyTimeoutSeconds);
  readNumber(source, "TARN_WRITE_TIMEOUT", c.writeTimeoutSeconds);
  readCount(source, "TARN_MAX_CONNECTIONS", c.maxConnections);
  readNumber(source, "TARN_REPLICA_CONNECT_TIMEOUT", c.replicaConnectTimeoutSeconds);
  readNumber(source, "TARN_REPLICA_READ_TIMEOUT", c.replicaReadTimeoutSeconds);
  readDecimalText(source, "TARN_SEARCH_STATEMENT_TIMEOUT", c.searchStatementSeconds);
  readCount(source, "TARN_MAX_QUERY_BYTES", c.maxQueryBytes);
  readCount(source, "TARN_MAX_QUERY_WORDS", c.maxQueryWords);
  readCount(source, "TARN_MAX_QUERY_PREFIXES", c.maxQueryPrefixes);
  readCount(source, "TARN_MAX_SEARCHES", c.maxSearches);
  readCount(source, "TARN_SEARCH_QUEUE", c.searchQueue);
  readNumber(source, "TARN_SEARCH_WAIT", c.searchWaitSeconds);
  readCount(source, "TARN_MAX_REPLICA_LINES", c.maxReplicaLines);
  readPublicUrl(source, "TARN_PUBLIC_URL", c.publicUrl);
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 then gives 2
  // searches instead of none. An explicit "0" is treated like an unset value.
  if (c.maxSearches == 0) c.maxSearches = 2 * std::max(1u, std::thread::hardware_concurrency());
  // Must follow the line above, since it uses the final number of searches: 16 searches give a
  // queue of 1024, 300 give 1200.
  if (c.searchQueue == 0) c.searchQueue = std::max(1024L, 4 * c.maxSearches);

  // A server on the wrong address or index would serve the wrong thing or nothing at
  // all, so these stop the start instead of falling back to a default.
  for (std::string error : {
           // The whole list is built before the loop looks at its first entry, so every reader
           // runs even when an early one fails. The order of the list decides which reason is
           // reported.
           readAddress(source, "TARN_LISTEN", c.listen),
           readText(source, "TARN_DB_HOST", c.dbHost, 255),
           readPort(source, "TARN_DB_PORT", c.dbPort),
           readText(source, "TARN_DB_SOCKET", c.dbSocket, 107),
           readText(source, "TARN_DB_NAME", c.dbName, 64),
           readSeconds(source, "TARN_STOP_TIMEOUT", c.stopTimeoutSeconds),
           readText(source, "TARN_ACCESS_LOG", c.accessLog, 4096),
           readSwitch(source, "TARN_ACCESS_LOG_QUERY", c.accessLogQuery),
           readAddress(source, "TARN_METRICS_LISTEN", c.metricsListen, &c.metrics),
       }) {
    if (!error.empty()) return error;
  }
  if (c.metrics && c.metricsListen.port == c.listen.port &&
      (c.metricsListen.host == c.listen.host || c.listen.host == "0.0.0.0" || c.listen.host == "::"))
    return "TARN_METRICS_LISTEN: " + formatListenAddress(c.metricsListen) + " is the public address " +
           formatListenAddress(c.listen);
  return {};
}

std::string loadConfig() {
  // The readers copy or convert the text before they return, so no pointer into the environment is
  // kept.
  return readConfig([](const char* name) { return std::getenv(name); }, mutableConfig());
}

const Config& config() { return mutableConfig(); }

}  // namespace tarn
