// The relevance ranking over real HTTP: the orders that must hold on a small fixture,
// on the JSON and the HTML route, and the same pages through the fan-out with one and
// with three shares. Relevance is a ranking, not a fixed list: the tests check the
// orders and the rows found or left out, not every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/percent.h"
#include "harness.h"

namespace tarn::e2e {
namespace {

const char* const kReplicas[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// One order that must hold: every id of `first` before every id of `then`, the ids of
// `absent` nowhere (and, with `only`, no id but those of first and then).
struct Order {
  const char* q;
  Ids first;
  Ids then;
  Ids absent;
  bool only = false;
};

const Order kOrders[] = {
    {"amber falcon", {"101"}, {"102", "103"}, {"191", "192"}},
    {"\"copper kettle\" recipe", {"111"}, {"112", "113"}, {}},
    {"zephyr*", {"121", "122"}, {}, {"123"}, true},
    {"z*", {"121", "122"}, {}, {"123"}, true},
    {"c++ lambda", {"131"}, {}, {"132"}, true},
    // The index holds nothing of "c++", but the title that holds it as typed is the page.
    {"c++ operator precedence", {"133"}, {"134"}, {}},
    {"std::vector", {"141"}, {}, {"142"}, true},
    {"pg_stat_statements", {"151"}, {}, {"152"}, true},
    {"sqlite3_prepare_v2", {"151"}, {}, {"152"}, true},
    {"cursor -sqlite", {"161", "163", "164"}, {}, {"162"}, true},
    {"cursor -\"fast cursor\"", {"161", "162", "164"}, {}, {"163"}, true},
    {"+cursor +python", {"161"}, {}, {"162", "163", "164"}, true},
    {"walrus", {"171"}, {"172"}, {}},
    // "quokka" names the site of 175, whose title holds the other word; and the page
    // named after the site (177) is not the page about it.
    {"quokka burrow", {"175"}, {"176"}, {}},
    {"quokka dig", {"175"}, {"177"}, {}},
    // "wombat" begins the name of 185's site (www.wombatdb.example), so 185 holds every
    // word; it covers too little of 186's ("wombatdbserver") for that.
    {"wombat create role", {"185"}, {"187"}, {}},
    {"wombat create role", {"187"}, {"186"}, {}},
    // A title holds "den" in the plural too.
    {"otter den", {"188"}, {"189"}, {}},
    // The title before its " — " is the query: that page is named by it.
    {"heron", {"183"}, {"184"}, {}},
    // A typeset title's apostrophe (U+2019) is the one typed, whichever of the two.
    {"kestrel's nest", {"178"}, {"179"}, {}},
    {"kestrel\u2019s nest", {"178"}, {"179"}, {}},
    {"marmot", {"182"}, {"181"}, {}, true},
    // The long page that documents the words before the short one that names them.
    {"pelican", {"194"}, {"193"}, {}, true},
    {"gannet plunge", {"196"}, {"195"}, {}, true},
};

std::string target(std::string_view route, std::string_view q) { return std::string(route) + "?q=" + percentEncode(q); }

size_t position(const Ids& ids, const std::string& id) {
  return static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

void expectOrder(const Ids& ids, const Order& o) {
  for (const std::string& a : o.first) {
    ASSERT_LT(position(ids, a), ids.size()) << a << " is not a result";
    for (const std::string& b : o.then) {
      ASSERT_LT(position(ids, b), ids.size()) << b << " is not a result";
      EXPECT_LT(position(ids, a), position(ids, b)) << a << " should come before " << b;
    }
  }
  for (const std::string& id : o.absent) {
    EXPECT_EQ(position(ids, id), ids.size()) << id << " should not be a result";
  }
  if (o.only) {
    EXPECT_EQ(ids.size(), o.first.size() + o.then.size());
  }
}

// The urls of the JSON page's results, in order.
std::vector<std::string> urls(const JsonPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.doc.as_object().at("results").as_array())
    out.emplace_back(r.as_object().at("url").as_string());
  return out;
}

class Relevance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TARN_RANKING", "relevance", 1);
    // The replicas hold the fixture whole, and in three shares by id.
    for (const char* r : kReplicas) {
      loadFixture("relevance.sql", r);
      std::string sql = "DROP TABLE IF EXISTS relevance_whole; CREATE TABLE relevance_whole LIKE tindex;"
                        "INSERT INTO relevance_whole SELECT * FROM tindex;";
      for (int k = 0; k < 3; ++k) {
        const std::string share = "relevance_" + std::to_string(k);
        sql += "DROP TABLE IF EXISTS " + share + "; CREATE TABLE " + share + " LIKE tindex; INSERT INTO " + share +
               " SELECT * FROM tindex WHERE id % 3 = " + std::to_string(k) + ";";
      }
      adminSql(sql + "TRUNCATE TABLE tindex;", r);
    }
  }
  static void TearDownTestSuite() {
    for (const char* r : kReplicas)
      adminSql("DROP TABLE IF EXISTS relevance_whole, relevance_0, relevance_1, relevance_2;", r);
    ::unsetenv("TARN_RANKING");
  }
  void SetUp() override { loadFixture("relevance.sql"); }
};

TEST_F(Relevance, OrdersHoldOnBothRoutes) {
  Server server;
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.q);
    JsonPage page = getJsonPage(target("/json", o.q));
    ASSERT_TRUE(page.parsed);
    expectOrder(page.ids, o);
    // The results page lists the same rows in the same order.
    HttpResponse html = get(target("/", o.q));
    ASSERT_EQ(html.status, 200);
    size_t at = 0;
    for (const std::string& url : urls(page)) {
      size_t found = html.body.find(url, at);
      ASSERT_NE(found, std::string::npos) << url << " missing from the results page, or out of order";
      at = found + url.size();
    }
  }
}

TEST_F(Relevance, DirectivesAndPagingStillApply) {
  Server server;
  // A site directive keeps its filter; the other rows of the words are not results.
  EXPECT_EQ(getJsonPage(target("/json", "amber falcon site:r.example/birds")).ids, (Ids{"101", "103"}));
  // Without the work-safe filter the row held back by it is found too.
  JsonPage nsfw = getJsonPage(target("/json", "amber falcon") + "&nsfw");
  EXPECT_NE(position(nsfw.ids, "192"), nsfw.ids.size());
  EXPECT_EQ(position(nsfw.ids, "191"), nsfw.ids.size());
  // "filler" is in 30 rows: page 2 goes on where page 1 ends, page 3 is empty.
  JsonPage p1 = getJsonPage(target("/json", "filler"));
  JsonPage p2 = getJsonPage(target("/json", "filler") + "&p=2");
  JsonPage p3 = getJsonPage(target("/json", "filler") + "&p=3");
  ASSERT_EQ(p1.ids.size(), 12u);
  ASSERT_EQ(p2.ids.size(), 12u);
  EXPECT_EQ(p3.ids.size(), 6u);
  for (const std::string& id : p2.ids) {
    EXPECT_EQ(position(p1.ids, id), p1.ids.size()) << id << " on both pages";
  }
  // "p*" begins words of more rows than a prefix's searches score: its pages still go
  // on from each other.
  const JsonPage q1 = getJsonPage(target("/json", "p*"));
  const JsonPage q2 = getJsonPage(target("/json", "p*") + "&p=2");
  ASSERT_EQ(q1.ids.size(), 12u);
  ASSERT_EQ(q2.ids.size(), 12u);
  for (const std::string& id : q2.ids) {
    EXPECT_EQ(position(q1.ids, id), q1.ids.size()) << id << " on both pages";
  }
}

// Bytes that are no UTF-8, and the characters special to LIKE or to a regular
// expression, in words, site words, title-only terms and the title's head: still the
// rows of the other words, never a failed statement.
TEST_F(Relevance, OddBytesInTheQueryStillFindTheRows) {
  Server server;
  for (const char* q : {"amber\xff\xfe falcon", "falcon \xc3", "am%_=ber falcon", "c%_= falcon", "falcon [a-z]+.*",
                        "falcon\\. falcon", "falcon \xe2\x80\x94 | -"}) {
    SCOPED_TRACE(q);
    const JsonPage page = getJsonPage(target("/json", q));
    ASSERT_TRUE(page.parsed);
    EXPECT_NE(position(page.ids, "103"), page.ids.size()) << "the falcon's row is missing";
  }
}

TEST_F(Relevance, AWordInHalfTheRowsOrMoreIsStillFound) {
  Server server;
  // "padding" is in 400 of the fixture's rows, more than half: natural language rates
  // it nothing, and the rows holding it are found by the all-words search alone.
  const JsonPage p1 = getJsonPage(target("/json", "padding"));
  const JsonPage p2 = getJsonPage(target("/json", "padding") + "&p=2");
  ASSERT_EQ(p1.ids.size(), 12u);
  ASSERT_EQ(p2.ids.size(), 12u);
  for (const Ids* page : {&p1.ids, &p2.ids}) {
    for (const std::string& id : *page) {
      const int n = std::stoi(id);
      EXPECT_TRUE(n >= 2000 && n < 2400) << id << " holds no \"padding\"";
    }
  }
  for (const std::string& id : p2.ids) {
    EXPECT_EQ(position(p1.ids, id), p1.ids.size()) << id << " on both pages";
  }
}

TEST_F(Relevance, ARowPastTheAllWordsBoundKeepsItsTier) {
  loadFixture("relevance_crowd.sql");
  Server server;
  // 6000 holds both words, and only natural language finds it: past the all-words
  // search's bound it is tested on its own, and ranks first of the rows holding both.
  const JsonPage page = getJsonPage(target("/json", "gamma delta"));
  ASSERT_FALSE(page.ids.empty());
  EXPECT_EQ(page.ids[0], "6000");
}

TEST_F(Relevance, ATitleHoldingEveryWordIsFoundPastTheAllWordsBound) {
  loadFixture("relevance_common.sql");
  Server server;
  // Natural language rates the words nothing and the all-words search keeps the rows
  // that come first in the index: 7900 is found by its title alone, and as one word cut
  // at "::" too.
  for (const char* q : {"ibis crane", "ibis::crane", "\"ibis crane\""}) {
    SCOPED_TRACE(q);
    const JsonPage page = getJsonPage(target("/json", q));
    ASSERT_FALSE(page.ids.empty());
    EXPECT_EQ(page.ids[0], "7900");
  }
}

TEST_F(Relevance, FanOutGivesTheUnshardedPage) {
  Server server;
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {
      {"one share", std::string(kReplicas[0]) + ",relevance_whole,0,0\n"},
      {"three shares", std::string(kReplicas[0]) + ",relevance_0,0,0\n" + kReplicas[1] + ",relevance_1,0,0\n" +
                           kReplicas[2] + ",relevance_2,0,0\n"},
  };
  std::vector<std::string> queries;
  for (const Order& o : kOrders) queries.emplace_back(o.q);
  queries.emplace_back("filler");
  // More rows than the searches keep: each share keeps its own best ones, and the
  // id-list statement bounds their union as the whole index bounds its rows.
  queries.emplace_back("lantern");
  queries.emplace_back("lantern harbor");
  queries.emplace_back("\"lantern harbor\"");
  queries.emplace_back("lant* harbor");
  for (const std::string& q : queries) {
    server.writeResCsv("", true);
    const JsonPage local = getJsonPage(target("/json", q));
    const JsonPage second = getJsonPage(target("/json", q) + "&p=2");
    for (const Case& c : cases) {
      SCOPED_TRACE(q + ", " + c.name);
      server.writeResCsv(c.list);
      EXPECT_EQ(getJsonPage(target("/json", q)).ids, local.ids);
      EXPECT_EQ(getJsonPage(target("/json", q) + "&p=2").ids, second.ids);
    }
  }
  // The replicas' answers served the pages: no statement failed.
  EXPECT_EQ(server.stdoutText(), "");
}

TEST_F(Relevance, SharesKeepTheWholeIndexsCandidates) {
  // More rows hold both words than the whole index's all-words search keeps, and each
  // share keeps all of its own: 6001, past that bound and rated low by natural language,
  // is no candidate of the whole index, and so no result through the shares either,
  // though its share ranks it first.
  loadFixture("relevance_crowd.sql");
  std::string list;
  for (int k = 0; k < 3; ++k) {
    loadFixture("relevance_crowd.sql", kReplicas[k]);
    adminSql("DROP TABLE IF EXISTS crowd_share; CREATE TABLE crowd_share LIKE tindex; INSERT INTO crowd_share "
             "SELECT * FROM tindex WHERE id % 3 = " + std::to_string(k) + "; TRUNCATE TABLE tindex;",
             kReplicas[k]);
    list += std::string(kReplicas[k]) + ",crowd_share,0,0\n";
  }
  Server server;
  for (const char* q : {"gamma delta", "+gamma +delta"}) {
    SCOPED_TRACE(q);
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "three shares" : "unsharded");
      server.writeResCsv(shared ? list : "", !shared);
      const JsonPage page = getJsonPage(target("/json", q));
      ASSERT_EQ(page.ids.size(), 12u);
      EXPECT_EQ(page.ids[0], "6000");
      EXPECT_EQ(position(page.ids, "6001"), page.ids.size());
    }
  }
  EXPECT_EQ(server.stdoutText(), "");
  for (const char* r : kReplicas) adminSql("DROP TABLE IF EXISTS crowd_share;", r);
}

}  // namespace
}  // namespace tarn::e2e
