#include "base/config.h"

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

void readSetting(const char* name, std::string& value) {
  if (const char* v = std::getenv(name)) value = v;
}

// A decimal number such as "10" or "0.5": digits with at most one point, nothing else,
// so it can be written into a statement text as it stands.
constexpr DecimalSyntax kSecondsSyntax{.point = true, .maxLength = 20};

// A count: at most nine digits, so every one fits a long.
constexpr DecimalSyntax kCountSyntax{.maxLength = 9};

// A setting that is not a number keeps its default, with one line in the log.
void readNumber(const char* name, double& value) {
  const char* v = std::getenv(name);
  if (!v) return;
  if (!isDecimal(v, kSecondsSyntax)) {
    logLine(std::string(name) + " is not a decimal number; keeping " + std::to_string(value));
    return;
  }
  value = std::strtod(v, nullptr);
}

void readCount(const char* name, long& value) {
  const char* v = std::getenv(name);
  if (!v) return;
  const std::optional<int64_t> count = parseDecimal(v, kCountSyntax);
  if (!count) {
    logLine(std::string(name) + " is not a whole number; keeping " + std::to_string(value));
    return;
  }
  value = static_cast<long>(*count);
}

void readDecimalText(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (!v) return;
  if (!isDecimal(v, kSecondsSyntax)) {
    logLine(std::string(name) + " is not a decimal number; keeping " + value);
    return;
  }
  value = v;
}

// "http://" or "https://", a host name or address with an optional port, and an
// optional path of plain characters: an address that can be written into pages as it
// stands. Trailing slashes go.
void readPublicUrl(const char* name, std::string& value) {
  const char* v = std::getenv(name);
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
  if (scheme == 0 || host.empty() || url.size() > 255 || !plain(host, ".-:[]") || !plain(rest, "/.-_~")) {
    logLine(std::string(name) + " is not an http:// or https:// address of plain characters; using the request's host");
    return;
  }
  value = url;
}

}  // namespace

void loadConfig() {
  Config& c = mutableConfig();
  readSetting("TARN_DB_USER", c.dbUser);
  readSetting("TARN_DB_PASSWORD", c.dbPassword);
  readSetting("TARN_REPLICA_USER", c.replicaUser);
  readSetting("TARN_REPLICA_PASSWORD", c.replicaPassword);
  readSetting("TARN_BANG_G", c.bangG);
  readSetting("TARN_BANG_B", c.bangB);
  readSetting("TARN_BANG_GI", c.bangGI);
  readSetting("TARN_BANG_BI", c.bangBI);
  readSetting("TARN_BANG_GV", c.bangGV);
  readSetting("TARN_BANG_BV", c.bangBV);
  readSetting("TARN_BANG_GM", c.bangGM);
  readSetting("TARN_BANG_BM", c.bangBM);
  std::string plan;
  readSetting("TARN_PLAN", plan);
  if (plan == "plain") {
    c.plan = SearchPlan::Plain;
  } else if (plan.empty() || plan == "tiered") {
    c.plan = SearchPlan::Tiered;
  } else {
    // The answers are the same either way, so a mistyped value only costs speed.
    logLine("TARN_PLAN: unknown value \"" + plan + "\", using \"tiered\"");
  }
  std::string ranking;
  readSetting("TARN_RANKING", ranking);
  if (ranking == "relevance") {
    c.ranking = Ranking::Relevance;
  } else if (!ranking.empty() && ranking != "branches") {
    logLine("TARN_RANKING: unknown value \"" + ranking + "\", using \"branches\"");
  }
  readNumber("TARN_HEAD_TIMEOUT", c.headTimeoutSeconds);
  readNumber("TARN_IDLE_TIMEOUT", c.idleTimeoutSeconds);
  readCount("TARN_MAX_CONNECTIONS", c.maxConnections);
  readNumber("TARN_REPLICA_CONNECT_TIMEOUT", c.replicaConnectTimeoutSeconds);
  readNumber("TARN_REPLICA_READ_TIMEOUT", c.replicaReadTimeoutSeconds);
  readDecimalText("TARN_SEARCH_STATEMENT_TIMEOUT", c.searchStatementSeconds);
  readCount("TARN_MAX_QUERY_BYTES", c.maxQueryBytes);
  readCount("TARN_MAX_QUERY_WORDS", c.maxQueryWords);
  readCount("TARN_MAX_QUERY_PREFIXES", c.maxQueryPrefixes);
  readCount("TARN_MAX_SEARCHES", c.maxSearches);
  readCount("TARN_SEARCH_QUEUE", c.searchQueue);
  readCount("TARN_MAX_REPLICA_LINES", c.maxReplicaLines);
  readPublicUrl("TARN_PUBLIC_URL", c.publicUrl);
  if (c.maxSearches == 0) c.maxSearches = 2 * std::max(1u, std::thread::hardware_concurrency());
  if (c.searchQueue == 0) c.searchQueue = std::max(1024L, 4 * c.maxSearches);
}

const Config& config() { return mutableConfig(); }

}  // namespace tarn
