// Settings of the running server, read once from the environment at start-up.
// After loadConfig() returns, config() may be read from any thread.
#pragma once

#include <string>

namespace tarn {

// How a full-text search statement is shaped: Tiered finds each ranking branch through
// its own full-text index and stops at one page; Plain is the single-select reference
// that ranks every matching row. Both give the same rows in the same order.
enum class SearchPlan { Tiered, Plain };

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
  SearchPlan plan = SearchPlan::Tiered;    // TARN_PLAN: "tiered" or "plain"
  Ranking ranking = Ranking::Branches;     // TARN_RANKING: "branches" or "relevance"

  // Limits that keep one visitor from exhausting the server; 0 seconds means no limit.
  double headTimeoutSeconds = 60;        // TARN_HEAD_TIMEOUT: a request head must arrive within it
  double idleTimeoutSeconds = 75;        // TARN_IDLE_TIMEOUT: a kept-alive connection may idle this long
  long maxConnections = 0;               // TARN_MAX_CONNECTIONS; 0: three quarters of the descriptor limit
  double replicaConnectTimeoutSeconds = 2;  // TARN_REPLICA_CONNECT_TIMEOUT
  double replicaReadTimeoutSeconds = 10;    // TARN_REPLICA_READ_TIMEOUT
  std::string searchStatementSeconds = "10";  // TARN_SEARCH_STATEMENT_TIMEOUT, a decimal number
  long maxQueryBytes = 1024;             // TARN_MAX_QUERY_BYTES: longer queries are cut
  long maxQueryWords = 32;               // TARN_MAX_QUERY_WORDS
  long maxQueryPrefixes = 8;             // TARN_MAX_QUERY_PREFIXES: words ending in "*"
  long maxSearches = 0;                  // TARN_MAX_SEARCHES; 0: twice the processors
  long searchQueue = 0;                  // TARN_SEARCH_QUEUE; 0: 1 024, or four times TARN_MAX_SEARCHES if more
  long maxReplicaLines = 256;            // TARN_MAX_REPLICA_LINES: more usable lines count as unreadable
};

// Reads the TARN_* environment variables over the defaults. Call once, before serving.
void loadConfig();

// The settings loaded by loadConfig() (the defaults before it runs).
[[nodiscard]] const Config& config();

}  // namespace tarn
