// Settings of the running server, read once from the environment at start-up.
// After loadConfig() returns, config() may be read from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarn {

// A TCP address to listen on: a numeric IPv4 or IPv6 host and a port.
struct ListenAddress {
  std::string host;  // "0.0.0.0", "::1", without brackets
  unsigned short port = 0;
};

// Reads "address:port" or "[v6]:port" with a numeric host and a port from 1 to 65535;
// false with error set otherwise.
[[nodiscard]] bool parseListenAddress(std::string_view text, ListenAddress& out, std::string& error);

// The address as an operator writes it: "host:port", or "[host]:port" for IPv6.
[[nodiscard]] std::string formatListenAddress(const ListenAddress& a);

// How a full-text search statement is shaped: Tiered finds each ranking branch through
// its own full-text index and stops at one page; Plain is the single-select reference
// that ranks every matching row; TieredNewest is Tiered whose parts on short columns
// first look at the newest rows, for a large index whose common words cost seconds.
// All give the same rows in the same order.
enum class SearchPlan { Tiered, Plain, TieredNewest };

// Which order a search gives: Branches ranks by where the query text was found (weighted
// branches, newest id first within a weight); Relevance scores every row by its words in
// each field, the words found together and the page's shape, ties by id.
enum class Ranking { Branches, Relevance };

struct Config {
  std::string dbUser = "guest";            // TARN_DB_USER
  std::string dbPassword;                  // TARN_DB_PASSWORD, no built-in value
  std::string replicaUser = "remote_guest";  // TARN_REPLICA_USER
  std::string replicaPassword;             // TARN_REPLICA_PASSWORD, no built-in value
  // Base addresses (scheme and host) of the bang targets, TARN_BANG_G ... TARN_BANG_BM.
  std::string bangG = "https://www.google.com";
  std::string bangB = "https://www.bing.com";
  std::string bangGI = "https://www.google.com";
  std::string bangBI = "https://www.bing.com";
  std::string bangGV = "https://www.google.com";
  std::string bangBV = "https://www.bing.com";
  std::string bangGM = "https://www.google.com";
  std::string bangBM = "https://www.bing.com";
  SearchPlan plan = SearchPlan::Tiered;    // TARN_PLAN: "tiered", "plain" or "tiered-newest"
  Ranking ranking = Ranking::Branches;     // TARN_RANKING: "branches" or "relevance"

  // Limits that keep one visitor from exhausting the server; 0 seconds means no limit.
  double headTimeoutSeconds = 60;        // TARN_HEAD_TIMEOUT: a request head must arrive within it
  double idleTimeoutSeconds = 75;        // TARN_IDLE_TIMEOUT: a kept-alive connection may idle this long
  double bodyTimeoutSeconds = 60;        // TARN_BODY_TIMEOUT: a request body must arrive within it
  double writeTimeoutSeconds = 30;       // TARN_WRITE_TIMEOUT: the longest a write of an answer may stall
  long maxConnections = 0;               // TARN_MAX_CONNECTIONS; 0: three quarters of the descriptor limit
  double replicaConnectTimeoutSeconds = 2;  // TARN_REPLICA_CONNECT_TIMEOUT
  double replicaReadTimeoutSeconds = 10;    // TARN_REPLICA_READ_TIMEOUT
  std::string searchStatementSeconds = "10";  // TARN_SEARCH_STATEMENT_TIMEOUT, a decimal number
  long maxQueryBytes = 1024;             // TARN_MAX_QUERY_BYTES: longer queries are cut
  long maxQueryWords = 32;               // TARN_MAX_QUERY_WORDS
  long maxQueryPrefixes = 8;             // TARN_MAX_QUERY_PREFIXES: words ending in "*"
  long maxSearches = 0;                  // TARN_MAX_SEARCHES; 0: twice the processors
  double searchWaitSeconds = 10;         // TARN_SEARCH_WAIT: the longest a search waits for a place
  long searchQueue = 0;                  // TARN_SEARCH_QUEUE; 0: 1 024, or four times TARN_MAX_SEARCHES if more
  long maxReplicaLines = 256;            // TARN_MAX_REPLICA_LINES: more usable lines count as unreadable
  // TARN_PUBLIC_URL: the scheme, host and optional path prefix under which visitors
  // reach Tarn (behind a proxy), no trailing "/"; empty: the request's own Host.
  std::string publicUrl;

  // Where the server and its local index are; an invalid value stops the start.
  ListenAddress listen{"0.0.0.0", 8080};  // TARN_LISTEN
  std::string dbHost = "127.0.0.1";      // TARN_DB_HOST
  unsigned dbPort = 3306;                // TARN_DB_PORT
  std::string dbSocket;                  // TARN_DB_SOCKET: a Unix socket file, used instead of host and port
  std::string dbName = "tarn";           // TARN_DB_NAME

  // Operating: the graceful stop, the access log and the metrics listener.
  double stopTimeoutSeconds = 10;        // TARN_STOP_TIMEOUT: requests in flight may finish this long
  std::string accessLog;                 // TARN_ACCESS_LOG: a file path; empty: no access log
  bool accessLogQuery = true;            // TARN_ACCESS_LOG_QUERY: "0" logs paths without their query
  bool metrics = false;                  // whether TARN_METRICS_LISTEN is set
  ListenAddress metricsListen;           // TARN_METRICS_LISTEN
};

// Looks up one setting by name; nullptr when it is not set.
using SettingSource = std::function<const char*(const char*)>;

// Reads the TARN_* settings from source over the values in c. The settings of the
// server's addresses and operation must be valid: the one-line reason of the first that
// is not is returned, empty when all are usable.
[[nodiscard]] std::string readConfig(const SettingSource& source, Config& c);

// Reads the TARN_* environment variables over the defaults. Call once, before serving;
// the reason the settings cannot be used, or empty.
[[nodiscard]] std::string loadConfig();

// The settings loaded by loadConfig() (the defaults before it runs).
[[nodiscard]] const Config& config();

}  // namespace tarn
