// The tiered statement plan against its plain reference on the real MariaDB: for every
// query the two must return the same ids in the same order, in the local and the
// replica forms, on every page asked. A difference is a fault of the tiered plan.
//
// By default it runs on the fixture indexes and on a generated index with a few hundred
// generated queries. The long run sets TARN_PLAN_KEEP_INDEX=1 (use the tindex that is
// loaded, e.g. the demo index, and its own rows for the words), TARN_PLAN_QUERIES and
// TARN_PLAN_SEED (printed by every run, so that a failure can be repeated).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/json.hpp>

#include "base/config.h"
#include "db/db.h"
#include "harness.h"
#include "search/query.h"
#include "search/statements.h"
#include "search/words.h"

namespace tarn::e2e {
namespace {

using Form = SearchStatement::Form;
using Ids = std::vector<std::string>;

constexpr int64_t kLim = 12;
// The replica table of the tests; its name needs quoting.
constexpr const char* kShare = "plan share";

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

bool keepIndex() { return envNumber("TARN_PLAN_KEEP_INDEX", 0) != 0; }

// What one statement answered: its ids in order, or its failure.
struct Answer {
  bool ok = false;
  Ids ids;
  std::string error;
  bool operator==(const Answer& o) const { return ok == o.ok && (ok ? ids == o.ids : true); }
};

std::string show(const Answer& a) {
  if (!a.ok) return "failed: " + a.error;
  std::string s = "[";
  for (size_t i = 0; i < a.ids.size(); ++i) s += (i ? "," : "") + a.ids[i];
  return s + "]";
}

// One request as the differential test asks it.
struct Ask {
  std::string q;
  bool worksafe = true;
  bool filterHTTPS = false;
  int64_t offset = 0;
  int64_t numServers = 0;  // 0: the local full-text statement; n: a replica of n lines
};

std::string describe(const Ask& a) {
  std::ostringstream o;
  o << "q=[" << a.q << "] worksafe=" << a.worksafe << " filterHTTPS=" << a.filterHTTPS << " offset=" << a.offset;
  if (a.numServers) o << " replica of " << a.numServers << " lines";
  return o.str();
}

// Runs statements through the database layer, as the search handler does.
class Differ {
 public:
  Differ() {
    // The guest's password comes from the environment (scripts/db env).
    std::string error = loadConfig();
    EXPECT_EQ(error, "");
    con_ = Connection::open(localDbSettings(), error);
    EXPECT_TRUE(con_ && con_->ping(error)) << error;
  }

  Answer run(const Statement& st) {
    Answer a;
    auto rows = con_->execute(st, a.error);
    if (!rows) return a;
    std::vector<std::string> columns;
    for (;;) {
      Rows::Fetch f = rows->next(columns, a.error);
      if (f == Rows::Fetch::End) break;
      if (f == Rows::Fetch::StatementFailed) return a;
      // A NULL column (a row without a body) fails the page in either plan, and ends
      // it; the id, read before it, still counts, marked.
      if (f == Rows::Fetch::Failed) {
        a.ids.push_back(columns.at(0) + "(null)");
        break;
      }
      a.ids.push_back(columns.at(0));
    }
    a.ok = true;
    return a;
  }

  // Every plan for one request; false (with the failure added) when one differs from the
  // plain reference.
  bool compare(const Ask& ask, const std::string& shard) {
    bool filterHTTPS = ask.filterHTTPS;
    SearchQuery sq = readDirectives(ask.q, ask.worksafe, filterHTTPS);
    analyseWords(sq);
    SearchStatement plain, tiered, newest;
    if (ask.numServers == 0) {
      const std::string offset = std::to_string(ask.offset);
      plain = localStatement(sq, FanoutOutcome{}, "12", offset, SearchPlan::Plain);
      tiered = localStatement(sq, FanoutOutcome{}, "12", offset, SearchPlan::Tiered);
      newest = localStatement(sq, FanoutOutcome{}, "12", offset, SearchPlan::TieredNewest);
    } else {
      const int64_t n = ask.numServers;
      const std::string lim = std::to_string(n < kLim ? kLim / n : 1), off = std::to_string(ask.offset / n);
      plain = replicaIdStatement(shard, lim, off, sq, SearchPlan::Plain);
      tiered = replicaIdStatement(shard, lim, off, sq, SearchPlan::Tiered);
      // A share's statement looks at no newest ids.
      newest = replicaIdStatement(shard, lim, off, sq, SearchPlan::TieredNewest);
      EXPECT_EQ(newest.text, tiered.text);
    }
    EXPECT_EQ(plain.form, tiered.form);
    ++statements;
    if (tiered.text != plain.text) ++tieredForms[tiered.form];
    const Answer a = run(plain);
    if (!a.ok) ++plainFailures;
    bool same = true;
    for (const SearchStatement* st : {&tiered, &newest}) {
      if (st == &newest && newest.text == tiered.text) continue;
      const Answer b = run(*st);
      if (a == b) continue;
      same = false;
      if (++differences <= 20) {
        ADD_FAILURE() << describe(ask) << "\n  plain:  " << show(a) << "\n  tiered: " << show(b)
                      << "\n  tiered text: " << st->text.substr(0, 400);
      }
    }
    return same;
  }

  int64_t statements = 0, differences = 0, plainFailures = 0;
  std::map<Form, int64_t> tieredForms;

 private:
  std::unique_ptr<Connection> con_;
};

// The words and hosts of the loaded index, the material of the generated queries.
struct Vocabulary {
  std::vector<std::string> words;
  std::vector<std::string> hosts;
};

Vocabulary vocabularyOfIndex() {
  Vocabulary v;
  std::set<std::string> words, hosts;
  auto rows = adminQuery(
      "SELECT CONCAT_WS(' ', title, tags, description, LEFT(body, 400)), url FROM tindex ORDER BY id LIMIT 20000");
  for (const auto& row : rows) {
    std::istringstream in(row.at(0));
    for (std::string w; in >> w;) {
      while (!w.empty() && std::string_view(".,;:!?()\"[]{}").find(w.back()) != std::string_view::npos) w.pop_back();
      while (!w.empty() && std::string_view(".,;:!?()\"[]{}").find(w.front()) != std::string_view::npos) w.erase(0, 1);
      if (!w.empty() && w.size() <= 30) words.insert(w);
    }
    const std::string& url = row.at(1);
    size_t start = url.find("://");
    if (start != std::string::npos) hosts.insert(url.substr(start + 3, url.find('/', start + 3) - start - 3));
  }
  v.words.assign(words.begin(), words.end());
  v.hosts.assign(hosts.begin(), hosts.end());
  if (v.words.empty()) v.words = {"none"};
  if (v.hosts.empty()) v.hosts = {"example.org"};
  return v;
}

// Random query texts over a vocabulary: words, phrases, flags, prefixes, groups,
// directives, apostrophes, operator-only and empty texts.
class QueryMaker {
 public:
  QueryMaker(uint64_t seed, const Vocabulary& v) : rng_(seed), v_(v) {}

  std::string make() {
    if (chance(10)) return oddText();
    if (chance(6)) return word().substr(0, 2 + pick(6)) + "*";  // one word's prefix
    std::string q;
    const int terms = 1 + pick(4);
    for (int i = 0; i < terms; ++i) {
      if (!q.empty()) q += ' ';
      q += term();
    }
    if (chance(8)) q = chance(50) ? "site:" + host() + " " + q : q + " site:" + host();
    if (chance(8)) {
      static const char* const options[] = {" !td", " !tw", " &tm", " !ty", " !TY", " !zz"};
      q += options[pick(6)];
    }
    if (chance(5)) q += " -https";
    return q;
  }

  bool chance(int percent) { return pick(100) < percent; }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::string word() {
    if (chance(4)) {
      static const char* const odd[] = {"a", "x", "io", "it's", "o'brien", "c++", "node.js", "nothingmatchesthis"};
      return odd[pick(8)];
    }
    return v_.words[static_cast<size_t>(pick(static_cast<int>(v_.words.size())))];
  }
  std::string host() { return v_.hosts[static_cast<size_t>(pick(static_cast<int>(v_.hosts.size())))]; }

  std::string term() {
    const int r = pick(100);
    if (r < 48) return word();
    if (r < 60) return "+" + word();
    if (r < 70) return "-" + word();
    if (r < 77) return word().substr(0, 1 + pick(4)) + "*";
    if (r < 87) return "\"" + word() + " " + word() + "\"";
    if (r < 89) return "-\"" + word() + " " + word() + "\"";
    if (r < 91) return "+(" + word() + " -" + word() + ")";
    if (r < 93) return "~" + word();
    if (r < 95) return "<" + word();
    if (r < 97) return ">" + word();
    return "\"" + word();
  }

  std::string oddText() {
    static const char* const texts[] = {"+", "-", "\"", "\"\"", "**", "@", "+ -", "~", "< >", " ", "  ", "site:",
                                        "site:x", "!td", "a", "c++", "-https", "+-", "--\"x\"", "*"};
    if (chance(30)) return "https://" + host() + "/";
    if (chance(30)) return host();
    return texts[pick(20)];
  }

  std::mt19937_64 rng_;
  const Vocabulary& v_;
};

// A generated index: Zipf-like words over a few thousand rows, so that common words
// fill many pages and every branch has more rows than a page. The ids step by 5, so
// that the tiered plan's window of the newest 4 104 ids (a first page's) holds about
// a quarter of the rows: common words fill a page inside it, rarer ones need the
// index behind it.
void loadGeneratedIndex() {
  static const char* const vocab[] = {
      "harbour", "lantern", "boat", "python", "index", "string", "format", "table", "virtual", "server",
      "http", "thread", "join", "select", "unicode", "io", "a", "c", "json", "function", "vector", "map",
      "iterator", "lambda", "tutorial", "documentation", "foreign", "key", "constraint", "datetime",
      "timezone", "regular", "expression", "list", "comprehension", "sqlite", "postgresql", "brass",
      "o'brien", "captain's", "x86", "go", "node", "email", "deprecated", "reference", "guide", "map",
      "quay", "pier", "lighthouse", "keeper", "night", "morning", "old", "new", "red", "apple", "pie"};
  constexpr int kVocab = sizeof(vocab) / sizeof(vocab[0]);
  std::mt19937_64 rng(20240611);
  auto zipf = [&] {
    // Word k with a weight about 1/(k+1).
    double u = std::uniform_real_distribution<double>(0, std::log(kVocab + 1.0))(rng);
    return vocab[std::min(kVocab - 1, static_cast<int>(std::exp(u)) - 1)];
  };
  auto words = [&](int lo, int hi) {
    std::string s;
    int n = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
    for (int i = 0; i < n; ++i) s.append(i ? " " : "").append(zipf());
    return s;
  };
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  std::string sql = "TRUNCATE TABLE tindex;\n";
  constexpr int kRows = 3000;
  for (int id = 1; id <= kRows; ++id) {
    if (id % 500 == 1) {
      if (id > 1) sql += ";\n";
      sql += "INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) VALUES ";
    } else {
      sql += ",";
    }
    const bool http = rng() % 10 < 3;
    const std::string rowId = std::to_string(id * 5);
    const std::string url = std::string(http ? "http://" : "https://") + "h" + std::to_string(rng() % 20) + ".example/" +
                            zipf() + "/" + rowId;
    const std::string body = rng() % 50 == 0 ? "NULL" : quoted(words(5, 40));
    const std::string tags = rng() % 10 < 6 ? "''" : quoted(words(1, 3));
    sql.append("(").append(rowId).append(",").append(quoted(url)).append(",");
    sql.append(quoted(words(1, 5))).append(",").append(quoted(words(2, 6))).append(",");
    sql.append(body).append(",").append(tags).append(",").append(rng() % 20 ? "1" : "0").append(",");
    sql.append(rng() % 7 ? "1" : "0").append(",").append(http ? "1" : "0").append(",0,NOW() - INTERVAL ");
    sql.append(std::to_string(rng() % 800)).append(" DAY)");
  }
  sql += ";\n";
  adminSql(sql);
}

// The replica table: a copy of tindex under a name of its own.
void makeShare() {
  adminSql(std::string("DROP TABLE IF EXISTS `") + kShare + "`; CREATE TABLE `" + kShare + "` LIKE tindex; INSERT INTO `" +
           kShare + "` SELECT * FROM tindex;");
}

const std::vector<std::pair<bool, bool>> kPreferences = {{true, false}, {false, false}, {true, true}, {false, true}};

// Every form on every fixture index: hand-picked queries and queries over the
// fixture's own words, with both preferences, pages 1 to 5 and a deep offset.
TEST(Plan, FixtureIndexesAgree) {
  const char* fixtures[] = {"ranking.sql", "fanout.sql", "xss.sql", "hostile.sql", "surprise.sql"};
  const int64_t offsets[] = {0, 12, 24, 36, 48, 600};
  const uint64_t seed = static_cast<uint64_t>(envNumber("TARN_PLAN_SEED", 11));
  std::printf("plan: fixture queries with seed %llu\n", static_cast<unsigned long long>(seed));
  Differ d;
  for (const char* fixture : fixtures) {
    SCOPED_TRACE(fixture);
    loadFixture(fixture);
    makeShare();
    Vocabulary v = vocabularyOfIndex();
    std::vector<std::string> queries = {
        "harbour", "brass lantern", "\"brass lantern\"", "\"brass lantern\" -care", "lantern brass -night",
        "beacon.example", "https://beacon.example/", "boat", "boat number", "+boat -number", "boat*", "boa*", "harb*", "+boat",
        "captain's log", "captain's", "harbour !td", "harbour site:map.example", "site:e.example harbour",
        "harbour -https", "cnt1 cnt2", "cnt5", "\"cnt1 cnt2\"", "xssprobe", "hostile", "+", "\"", "**", "-python",
        "python -\"a documentation\"", "tutorial +(python -documentation)", "a", "+c", "c++ iterator"};
    QueryMaker maker(seed, v);
    for (int i = 0; i < 15; ++i) queries.push_back(maker.make());
    // Every preference on page 1; two of them on the other pages.
    for (const std::string& q : queries)
      for (size_t p = 0; p < kPreferences.size(); ++p)
        for (int64_t offset : offsets) {
          if (offset > 0 && p % 3 != 0) continue;
          auto [worksafe, https] = kPreferences[p];
          d.compare({q, worksafe, https, offset, 0}, kShare);
          for (int64_t n : {1, 5}) d.compare({q, worksafe, https, offset, n}, kShare);
        }
  }
  EXPECT_EQ(d.differences, 0) << "of " << d.statements << " statements";
  for (Form f : {Form::LocalLong, Form::LocalShort, Form::ReplicaLong, Form::ReplicaShort})
    EXPECT_GT(d.tieredForms[f], 0) << "form " << static_cast<int>(f) << " never ran tiered";
}

// Generated queries on a generated index (or, in the long run, on the loaded index).
TEST(Plan, GeneratedQueriesAgree) {
  const uint64_t seed = static_cast<uint64_t>(envNumber("TARN_PLAN_SEED", 20240611));
  const int64_t count = envNumber("TARN_PLAN_QUERIES", 300);
  std::printf("plan: %lld generated queries with seed %llu (TARN_PLAN_SEED)\n", static_cast<long long>(count),
              static_cast<unsigned long long>(seed));
  if (!keepIndex()) {
    loadGeneratedIndex();
    makeShare();
  }
  const std::string shard = keepIndex() ? "tindex" : kShare;
  Vocabulary v = vocabularyOfIndex();
  QueryMaker maker(seed, v);
  Differ d;
  for (int64_t i = 0; i < count; ++i) {
    const std::string q = maker.make();
    auto [worksafe, https] = kPreferences[static_cast<size_t>(maker.pick(4))];
    // Page 1 always; one more of pages 2 to 5, or now and then a deep one.
    const int64_t more = maker.chance(15) ? 12 * (10 + maker.pick(30)) : 12 * (1 + maker.pick(4));
    for (int64_t offset : {int64_t{0}, more}) {
      d.compare({q, worksafe, https, offset, 0}, shard);
      d.compare({q, worksafe, https, offset, 1 + maker.pick(6)}, shard);
    }
  }
  std::printf("plan: %lld statements, %lld differences, %lld failed in both\n", static_cast<long long>(d.statements),
              static_cast<long long>(d.differences), static_cast<long long>(d.plainFailures));
  EXPECT_EQ(d.differences, 0) << "of " << d.statements << " statements, seed " << seed;
  for (Form f : {Form::LocalLong, Form::LocalShort, Form::ReplicaLong, Form::ReplicaShort})
    EXPECT_GT(d.tieredForms[f], count / 20) << "form " << static_cast<int>(f) << " rarely ran tiered";
}

// Texts on which a test driven by its index and the same test made row by row
// disagree keep the plain statement, in every form that can receive them.
TEST(Plan, DisagreeingTextsKeepThePlainStatement) {
  struct Case {
    const char* q;
    bool localPlain, replicaPlain;  // which forms receive the shape in a bound text
  } cases[] = {{"python -\"a documentation\"", false, true},
               {"tutorial +(python -documentation)", true, true},
               {"harbour (boat)", true, true},
               {"\"harbour\" -\"boat\"", false, true},
               {"harbour -~\"quay walk\"", false, true},
               {"harbour -boat", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    bool filterHTTPS = false;
    SearchQuery sq = readDirectives(c.q, true, filterHTTPS);
    analyseWords(sq);
    EXPECT_EQ(localStatement(sq, {}, "12", "0", SearchPlan::Tiered).text ==
                  localStatement(sq, {}, "12", "0", SearchPlan::Plain).text,
              c.localPlain);
    EXPECT_EQ(replicaIdStatement("s", "12", "0", sq, SearchPlan::Tiered).text ==
                  replicaIdStatement("s", "12", "0", sq, SearchPlan::Plain).text,
              c.replicaPlain);
  }
}

// The whole search through the server, once with each setting of TARN_PLAN.
TEST(Plan, ServerAnswersAgree) {
  if (keepIndex()) GTEST_SKIP() << "only on the fixture";
  loadFixture("ranking.sql");
  const char* targets[] = {"/json?q=harbour", "/json?q=boat&p=2", "/json?q=harbour%20guide",
                           "/json?q=%22harbour%20map%22", "/json/x?q=harbour&nsfw", "/json?q=captain%27s%20log",
                           "/json?q=boat%20-https", "/json?q=map.example"};
  auto idsOf = [](const std::string& body) {
    Ids ids;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    EXPECT_FALSE(ec) << body.substr(0, 200);
    if (!ec)
      for (const auto& row : doc.as_object().at("results").as_array())
        ids.push_back(row.as_object().at("id").as_string().c_str());
    return ids;
  };
  std::map<std::string, Ids> plain;
  {
    ::setenv("TARN_PLAN", "plain", 1);
    Server server;
    for (const char* t : targets) plain[t] = idsOf(get(t).body);
  }
  for (const char* plan : {"tiered", "tiered-newest"}) {
    SCOPED_TRACE(plan);
    ::setenv("TARN_PLAN", plan, 1);
    Server server;
    int nonEmpty = 0;
    for (const char* t : targets) {
      SCOPED_TRACE(t);
      Ids tiered = idsOf(get(t).body);
      EXPECT_EQ(tiered, plain[t]);
      nonEmpty += !tiered.empty();
    }
    EXPECT_GE(nonEmpty, 6);
  }
  ::unsetenv("TARN_PLAN");
}

}  // namespace
}  // namespace tarn::e2e
