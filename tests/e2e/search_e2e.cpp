// The search flow over real HTTP against the private MariaDB and a fixture index.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "harness.h"

namespace tarn::e2e {
namespace {

// The results page's title ends so, whatever the query.
bool isResultsPage(const std::string& html) { return html.find(" - Tarn search</title>") != std::string::npos; }

class Search : public ::testing::Test {
 protected:
  void SetUp() override { loadFixture("ranking.sql"); }
};

TEST_F(Search, LandingPagesWithoutQuery) {
  Server server;
  struct Case {
    const char* target;
    const char* page;
  } cases[] = {{"/", "form.html"},          {"/?q=", "form.html"},           {"/?p=2", "form.html"},
               {"/json", "json/json.html"}, {"/json/", "json/json.html"},    {"/json?q=&q=x", "json/json.html"},
               {"/foo", "form.html"},       {"/jsonx?nsfw", "json/json.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(htmlTitle(r.body), assetTitle(c.page));
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(Search, RankingOrderAndFilters) {
  Server server;
  struct Case {
    const char* target;
    std::vector<std::string> headers;
    Ids ids;
  } cases[] = {
      // tags 30, then title 20 by id, then the body-only row without weight; 5 is disabled, 6 not work-safe.
      {"/json?q=harbour", {}, {"1", "11", "8", "7", "3", "2", "4"}},
      {"/json?q=harbour", {"Cookie: ws=0"}, {"1", "11", "8", "7", "6", "3", "2", "4"}},
      {"/json?q=harbour&nsfw", {}, {"1", "11", "8", "7", "6", "3", "2", "4"}},
      {"/json?q=harbour&nsfw=", {"Cookie: ws=3"}, {"7", "6"}},
      {"/json?q=harbour", {"Cookie: ws=2"}, {"7", "6"}},
      {"/json?q=harbour", {"Cookie: ws=3"}, {"7"}},
      {"/json?q=harbour%20-https", {}, {"7"}},
      // The kept "-HTTPS" also excludes the word https, so only the http:// address remains.
      {"/json?q=harbour%20-HTTPS", {"Cookie: ws=0"}, {"7"}},
      {"/json?q=harbour%20site:map.example", {}, {"3"}},
      {"/json?q=site:e.example%20harbour", {}, {"2"}},
      {"/json?q=harbour%20!td", {}, {"1", "11", "7", "3", "4"}},
      {"/json?q=harbour%20!tw", {}, {"1", "11", "7", "3", "4"}},
      {"/json?q=harbour%20%26TM", {}, {"1", "11", "7", "3", "2", "4"}},
      {"/json?q=!ty%20harbour", {}, {"1", "11", "7", "3", "2", "4"}},
      {"/json?q=captain%27s", {}, {"11"}},
      {"/json?q=nothingmatches", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.headers.empty() ? "" : " " + c.headers[0]));
    JsonPage p = getJsonPage(c.target, c.headers);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.contentType, "application/json");
    EXPECT_EQ(p.ids, c.ids);
  }
}

TEST_F(Search, NsfwCountsOnlyOnJsonRoutes) {
  Server server;
  HttpResponse html = get("/?q=harbour&nsfw");
  EXPECT_EQ(html.body.find("night.example"), std::string::npos);
  EXPECT_NE(html.body.find("map.example"), std::string::npos);
  EXPECT_NE(get("/json/x?q=harbour&nsfw").body.find("night.example"), std::string::npos);
}

TEST_F(Search, PagingFindMoreAndNextPage) {
  Server server;
  struct Case {
    const char* target;
    size_t count;
    const char* first;
    const char* page;
    bool findMore;
  } cases[] = {
      {"/json?q=boat", 12, "119", "2", true},   {"/json?q=boat&p=0", 12, "119", "2", true},
      {"/json?q=boat&p=1", 12, "119", "2", true}, {"/json?q=boat&p=x", 12, "119", "2", true},
      {"/json?q=boat&p=2", 8, "107", "3", true},  {"/json?q=boat&p=%2B2&p=5", 8, "107", "3", true},
      {"/json?q=boat&p=3", 0, "", "4", false},    {"/json?q=boat&p=-1", 0, "", "0", false},
      {"/json?q=harbour%20site:p.example", 1, "3", "2", false},
      {"/json?q=harbour%20site:map.example&q=boat", 1, "3", "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    JsonPage p = getJsonPage(c.target);
    ASSERT_EQ(p.ids.size(), c.count);
    if (c.count) {
      EXPECT_EQ(p.ids.front(), c.first);
    }
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.findMore, c.findMore);
  }
}

// The links of an HTML results page: next only where the next page holds results,
// previous only from a page with results, and past the end back to the last page.
TEST_F(Search, NextLinkOnlyWhereTheNextPageHasResults) {
  Server server;
  struct Case {
    const char* target;
    const char* next;  // the next link's page, "" for none
    const char* prev;  // the previous link's page, "" for none
    const char* back;  // past the end: the page linked back to, "" when not past the end
  } cases[] = {
      {"/?q=boat", "2", "", ""},
      {"/?q=boat&p=2", "", "1", ""},  // the last eight rows
      {"/?q=boat&p=3", "", "", "2"},
      {"/?q=boat&p=999", "", "", "2"},
      {"/?q=harbour", "", "", ""},  // seven rows: FindMore, but nothing on page 2
      {"/?q=boat%20%21td", "2", "", ""},
      {"/?q=zzzz&p=3", "", "", "1"},  // nothing at all
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.target);
    const std::string q = std::string(c.target).substr(4, std::string(c.target).find('&') - 4);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 200);
    const std::string next = "<a href=\"/?q=" + q + "&p=" + c.next + "\" rel=\"next\">";
    const std::string prev = "<a href=\"/?q=" + q + "&p=" + c.prev + "\" rel=\"prev\">";
    EXPECT_EQ(countOf(r.body, "rel=\"next\""), *c.next ? 1u : 0u) << r.body;
    EXPECT_EQ(countOf(r.body, "rel=\"prev\""), *c.prev ? 1u : 0u) << r.body;
    if (*c.next) {
      EXPECT_NE(r.body.find(next), std::string::npos) << r.body;
    }
    if (*c.prev) {
      EXPECT_NE(r.body.find(prev), std::string::npos) << r.body;
    }
    const std::string back = "No more results. <a href=\"/?q=" + q + "&p=" + c.back + "\">Back to page " + c.back;
    EXPECT_EQ(r.body.find(back) != std::string::npos, *c.back != 0) << r.body;
  };
  for (const Case& c : cases) check(c);
  // Two full pages and nothing after them: the second offers no third.
  adminSql(
      "INSERT INTO tindex (id, url, title, description, body, tags, enable, worksafe, http, surprise, date) "
      "SELECT 120 + seq, CONCAT('https://boat', 20 + seq, '.example/'), CONCAT('Boat ', 20 + seq), 'A boat', "
      "'Boat afloat.', '', 1, 1, 0, 0, NOW() FROM seq_0_to_3;");
  const Case full[] = {{"/?q=boat", "2", "", ""}, {"/?q=boat&p=2", "", "1", ""}, {"/?q=boat&p=4", "", "", "2"}};
  for (const Case& c : full) check(c);
  // The counts are no search statements: nothing reaches standard output.
  EXPECT_EQ(server.stdoutText(), "");
}

TEST_F(Search, TheFilterLineAndTheUnknownShortcutNote) {
  Server server;
  struct Case {
    const char* target;
    const char* cookie;
    const char* filters;  // the filter line, "" for none
    bool settingsLink;
    bool mayBeWhy;  // no results with a filter on
    const char* shortcut;
  } cases[] = {
      {"/?q=harbour", "ws=0", "", false, false, ""},
      {"/?q=harbour", "", "Showing only pages marked work-safe.", true, false, ""},
      {"/?q=harbour", "ws=2", "Showing only pages reachable over plain HTTP.", true, false, ""},
      {"/?q=harbour%20%21tw", "ws=0", "Showing only pages indexed in the last week.", false, false, ""},
      {"/?q=harbour%20site:zzzz.example", "ws=0", "Showing only pages whose address contains “zzzz.example”.", false,
       true, ""},
      {"/?q=zzzz", "ws=1", "Showing only pages marked work-safe.", true, true, ""},
      {"/?q=zzzz", "ws=0", "", false, false, ""},
      {"/?q=%21ddg%20harbour", "ws=0", "", false, false, "!ddg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.cookie);
    std::vector<std::string> headers;
    if (*c.cookie) headers.push_back(std::string("Cookie: ") + c.cookie);
    HttpResponse r = get(c.target, headers);
    EXPECT_EQ(r.status, 200);
    size_t at = r.body.find("<p class=\"muted\" id=\"filters\">");
    EXPECT_EQ(at != std::string::npos, *c.filters != 0) << r.body;
    if (at != std::string::npos) {
      std::string line = r.body.substr(at, r.body.find("</p>", at) - at);
      EXPECT_NE(line.find(c.filters), std::string::npos) << line;
      EXPECT_EQ(line.find("<a href=\"/settings\">") != std::string::npos, c.settingsLink) << line;
    }
    EXPECT_EQ(r.body.find("id=\"filters-why\"") != std::string::npos, c.mayBeWhy) << r.body;
    EXPECT_EQ(r.body.find(std::string(c.shortcut) + " is not a known shortcut") != std::string::npos, *c.shortcut != 0);
  }
  // The unknown shortcut's other words are still searched.
  EXPECT_EQ(countOf(get("/?q=%21ddg%20harbour", {"Cookie: ws=0"}).body, "<li>"), 8u);
}

TEST_F(Search, FindMoreFromThreeResults) {
  adminSql("DELETE FROM tindex WHERE id >= 103;");
  Server server;
  EXPECT_FALSE(getJsonPage("/json?q=boat%20site:boat1.").findMore);  // boat1 only
  JsonPage two = getJsonPage("/json?q=boat%20!ty%20&p=1");
  EXPECT_EQ(two.ids, (Ids{"102", "101", "100"}));
  EXPECT_TRUE(two.findMore);
  adminSql("DELETE FROM tindex WHERE id = 102;");
  JsonPage p = getJsonPage("/json?q=boat");
  EXPECT_EQ(p.ids.size(), 2u);
  EXPECT_FALSE(p.findMore);
}

TEST_F(Search, NegativePageFailsTheStatementAndLogsItsText) {
  Server server;
  HttpResponse html = get("/?q=boat&p=-1");
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(isResultsPage(html.body));
  // Only a statement stopped at the time limit says so; any other failure does not.
  EXPECT_EQ(html.header("Retry-After"), "");
  EXPECT_EQ(html.body.find("took too long"), std::string::npos);
  JsonPage json = getJsonPage("/json?q=boat&p=-1");
  EXPECT_EQ(json.contentType, "application/json");
  EXPECT_TRUE(json.ids.empty());
  EXPECT_EQ(json.page, "0");
  std::string out = server.stdoutText();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], '\n');
  EXPECT_NE(out.back(), '\n');
  EXPECT_NE(out.find("syntax"), std::string::npos) << out;
}

TEST_F(Search, QueryShownAsTyped) {
  Server server;
  JsonPage p = getJsonPage("/json?q=+captain%27s+site:captain.example");
  EXPECT_EQ(p.ids, Ids{"11"});
  // JSON carries the text itself; only the HTML page writes the apostrophe as a reference.
  EXPECT_EQ(p.query, " captain's site:captain.example");
  HttpResponse html = get("/?q=captain%27s");
  EXPECT_NE(html.body.find("value=\"captain&#39;s\""), std::string::npos);
}

TEST_F(Search, NullColumnRendersTheErrorPageNamingIt) {
  Server server;
  HttpResponse r = get("/?q=lighthouse");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html"));
  // The failure names the column that held the NULL, as "column N (name)".
  EXPECT_NE(r.body.find("(body)"), std::string::npos) << r.body;
  // The JSON routes answer the same failure as a JSON object with the same status.
  HttpResponse j = get("/json?q=lighthouse");
  EXPECT_EQ(j.status, 500);
  EXPECT_EQ(j.header("Content-Type"), "application/json");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(j.body, ec);
  ASSERT_FALSE(ec) << j.body;
  ASSERT_TRUE(doc.is_object() && doc.as_object().contains("error")) << j.body;
  EXPECT_EQ(doc.as_object().size(), 1u);
  EXPECT_NE(std::string(doc.as_object().at("error").as_string().c_str()).find("(body)"), std::string::npos) << j.body;
}

// The dated lines of standard error that came after `from` bytes.
std::vector<std::string> datedLinesAfter(const std::string& text, size_t from) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min(from, text.size())));
  static const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)");
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, dated)) lines.push_back(line);
  return lines;
}

TEST_F(Search, DatabaseDownAnswers503WithOneDatedLineEach) {
  Server server;
  stopDatabase();
  struct Case {
    const char* target;
    bool json;
    const char* searchBox;  // the value of the HTML page's search box
  } cases[] = {{"/?q=harbour%20%22old%20quay%22", false, "harbour &#34;old quay&#34;"},
               {"/json?q=harbour", true, ""},
               {"/json/?q=a%22b%5C&p=2", true, ""},
               {"/surprise", false, ""}};
  std::vector<HttpResponse> answers;
  std::vector<std::vector<std::string>> logged;
  for (const auto& c : cases) {
    size_t before = server.stderrText().size();
    answers.push_back(get(c.target));
    logged.push_back(datedLinesAfter(server.stderrText(), before));
  }
  startDatabase();
  const char* password = std::getenv("TARN_DB_PASSWORD");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    const HttpResponse& r = answers[i];
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "30");
    std::string text;
    if (cases[i].json) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      boost::system::error_code ec;
      boost::json::value doc = boost::json::parse(r.body, ec);
      ASSERT_FALSE(ec) << r.body;
      ASSERT_TRUE(doc.is_object() && doc.as_object().contains("error")) << r.body;
      text = doc.as_object().at("error").as_string().c_str();
    } else {
      EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html"));
      // A plain sentence first, then the client's text; the search box keeps the query.
      const size_t sentence = r.body.find("The search index cannot be reached right now");
      EXPECT_NE(sentence, std::string::npos) << r.body;
      EXPECT_LT(sentence, r.body.find("127.0.0.1")) << r.body;
      EXPECT_NE(r.body.find(std::string("name=\"q\" value=\"") + cases[i].searchBox + "\""), std::string::npos)
          << r.body;
      text = r.body;
    }
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;  // the client's own words
    // One dated line on standard error per failed request, with the client's text.
    ASSERT_EQ(logged[i].size(), 1u) << server.stderrText();
    EXPECT_NE(logged[i][0].find("127.0.0.1"), std::string::npos) << logged[i][0];
    if (password && *password) {
      EXPECT_EQ(logged[i][0].find(password), std::string::npos);
    }
  }
  loadFixture("ranking.sql");
  EXPECT_EQ(getJsonPage("/json?q=harbour").ids.size(), 7u);
}

TEST_F(Search, WrongPasswordLogsTheRefusalWithoutThePassword) {
  const char* env = std::getenv("TARN_DB_PASSWORD");
  const std::string real = env ? env : "";
  const bool saved = env != nullptr;
  const std::string wrong = "wrong-Secret-4711";
  ::setenv("TARN_DB_PASSWORD", wrong.c_str(), 1);
  HttpResponse r, j;
  std::string err;
  {
    Server server;
    r = get("/?q=harbour");
    j = get("/json?q=harbour");
    err = server.stderrText();
  }
  if (saved) ::setenv("TARN_DB_PASSWORD", real.c_str(), 1); else ::unsetenv("TARN_DB_PASSWORD");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(j.status, 503);
  EXPECT_EQ(datedLinesAfter(err, 0).size(), 2u) << err;
  EXPECT_NE(err.find("guest"), std::string::npos) << err;
  EXPECT_EQ(err.find(wrong), std::string::npos) << err;
  EXPECT_EQ(r.body.find(wrong), std::string::npos);
}

TEST_F(Search, JsonParsesForHostileRowsAndQueries) {
  loadFixture("hostile.sql");
  Server server;
  JsonPage p = getJsonPage("/json?q=hostile");
  ASSERT_EQ(p.ids, (Ids{"2", "1"}));
  const auto& rows = p.doc.as_object().at("results").as_array();
  std::string title1 = rows[1].as_object().at("title").as_string().c_str();
  EXPECT_NE(title1.find("backslash \\ here"), std::string::npos) << title1;
  std::string body1 = rows[1].as_object().at("body").as_string().c_str();
  EXPECT_EQ(body1.find('\x01'), std::string::npos);
  // Hostile query texts: control bytes, quotes, backslashes, invalid UTF-8, NUL.
  for (const char* q : {"%22%5C%01%7F", "%FF%FE%22", "a%00b", "%5C%22%7D%5D"}) {
    SCOPED_TRACE(q);
    JsonPage h = getJsonPage(std::string("/json?q=") + q);
    EXPECT_EQ(h.status, 200);
  }
}

// The text a browser shows for what the results page writes: the page escapes only
// these six characters, so decoding them gives the text back, and its only markup
// inside a text is the <mark> around the visitor's words (a value's own "<" is escaped).
std::string htmlText(std::string_view s) {
  static const std::pair<std::string_view, char> refs[] = {{"&#34;", '"'}, {"&amp;", '&'}, {"&#39;", '\''},
                                                           {"&#43;", '+'}, {"&lt;", '<'},  {"&gt;", '>'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("<mark>") || s.substr(i).starts_with("</mark>")) {
      i = s.find('>', i) + 1;
      continue;
    }
    bool ref = false;
    for (const auto& [name, c] : refs)
      if (s.substr(i).starts_with(name)) {
        out.push_back(c);
        i += name.size();
        ref = true;
        break;
      }
    if (!ref) out.push_back(s[i++]);
  }
  return out;
}

// The text between open and the close after it, from at on; at moves past close.
std::string cut(const std::string& page, size_t& at, std::string_view open, std::string_view close) {
  size_t from = page.find(open, at);
  if (from == std::string::npos) return at = std::string::npos, "";
  from += open.size();
  size_t to = page.find(close, from);
  at = to == std::string::npos ? to : to + close.size();
  return page.substr(from, to - from);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 && b >= 0xC2 ? 2 : (b >> 4) == 14 ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// What a JSON client reads for the text a browser shows: each byte of no well-formed
// UTF-8 sequence is U+FFFD, and control characters other than the five JSON has
// escapes for become blanks.
std::string blanked(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char c = s[i];
    if ((static_cast<unsigned char>(c) < 32 && !std::strchr("\t\b\n\r\f", c)) || c == 127) out.push_back(' ');
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

TEST_F(Search, JsonFieldsAreTheTextsTheHtmlPageShows) {
  loadFixture("jsontext.sql");
  Server server;
  struct Case {
    const char* q;
    std::string query;  // the query field, parsed
    size_t rows;
  } cases[] = {
      {"jsonprobe", "jsonprobe", 3},
      {"%22context%20manager%22", "\"context manager\"", 1},
      {"jsonprobe%20%3C%26%3E%27%2B%5C%01%09", "jsonprobe <&>'+\\ \t", 3},
      {"jsonprobe%20%FF%C3", "jsonprobe \xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"jsonprobe%20%E2%80%A8", "jsonprobe \xE2\x80\xA8", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    HttpResponse json = get(std::string("/json?q=") + c.q);
    HttpResponse html = get(std::string("/?q=") + c.q);
    // Nothing an HTML page around the answer would read as markup stands raw in it, and
    // no character reference either.
    EXPECT_EQ(json.body.find_first_of("<>&'"), std::string::npos) << json.body;
    EXPECT_EQ(json.body.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(json.body.find("\xE2\x80\xA9"), std::string::npos);
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(json.body, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << json.body;
    const auto& o = doc.as_object();
    EXPECT_EQ(std::string(o.at("query").as_string()), c.query);
    size_t at = 0;
    EXPECT_EQ(blanked(htmlText(cut(html.body, at, "name=\"q\" value=\"", "\""))), c.query);
    const auto& rows = o.at("results").as_array();
    ASSERT_EQ(rows.size(), c.rows);
    for (const auto& row : rows) {
      const auto& r = row.as_object();
      SCOPED_TRACE("id " + std::string(r.at("id").as_string()));
      // The same row on the HTML page, in the same order.
      cut(html.body, at, "<li>", "<h2>");
      ASSERT_NE(at, std::string::npos) << html.body;
      std::string title = cut(html.body, at, "\">", "</a></h2>");
      std::string url = cut(html.body, at, "<p class=\"url\">", "</p>");
      std::string description = cut(html.body, at, "<p>", "</p>");
      std::string body = cut(html.body, at, "<p class=\"muted\">", "</p>");
      EXPECT_EQ(std::string(r.at("title").as_string()), blanked(htmlText(title)));
      EXPECT_EQ(std::string(r.at("url").as_string()), blanked(htmlText(url)));
      EXPECT_EQ(std::string(r.at("description").as_string()), blanked(htmlText(description)));
      EXPECT_EQ(std::string(r.at("body").as_string()), blanked(htmlText(body)));
    }
  }
  // The rows' texts as stored, decoded: what both routes must show.
  JsonPage p = getJsonPage("/json?q=jsonprobe");
  ASSERT_EQ(p.ids.size(), 3u);
  std::map<std::string, boost::json::object> byId;
  for (const auto& row : p.doc.as_object().at("results").as_array())
    byId[std::string(row.as_object().at("id").as_string())] = row.as_object();
  EXPECT_EQ(std::string(byId["1"].at("title").as_string()), "\"C++\" <vector> & 'templates' +");
  EXPECT_EQ(std::string(byId["1"].at("url").as_string()), "https://q.example/?a=1&b='2'+\"3\"<4>");
  EXPECT_EQ(std::string(byId["1"].at("description").as_string()),
            "Tab\there, line\nfeed, CR\r, FF\f, BS\b, SOH , DEL , backslash \\ and \\n and \\\"");
  EXPECT_EQ(std::string(byId["1"].at("body").as_string()),
            "jsonprobe multi-byte \xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80 separators \xE2\x80\xA8 and \xE2\x80\xA9 end");
  EXPECT_EQ(std::string(byId["2"].at("title").as_string()), "O'Reilly's \"Learning\" + more = 1 <b>");
  EXPECT_EQ(std::string(byId["2"].at("body").as_string()), "jsonprobe \"quoted\" \\u0022 \\\\ it's + &amp; done");
}

TEST_F(Search, OneWordPrefixFindsTheWordsItBegins) {
  Server server;
  struct Case {
    const char* q;
    Ids ids;
  } cases[] = {
      // Tags 30, titles 20 (by id), then the row with the word in its body only.
      {"harb*", {"1", "11", "8", "7", "3", "2", "4"}},
      {"HARBO*", {"1", "11", "8", "7", "3", "2", "4"}},
      {"harb* !td", {"1", "11", "7", "3", "4"}},
      {"founde*", {"8"}},
      {"zzzz*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(getJsonPage(jsonTarget(c.q)).ids, c.ids);
    HttpResponse html = get("/" + jsonTarget(c.q).substr(5));
    EXPECT_EQ(countOf(html.body, "<li>"), c.ids.size()) << html.body.substr(0, 2000);
  }
  EXPECT_NE(get("/?q=harb*").body.find("<mark>Harb</mark>our guide"), std::string::npos);
}

TEST_F(Search, ThePartsFieldsStayUnmarkedWhileTheProjectsPageMarksWords) {
  Server server;
  // The project's page marks the visitor's words in titles and descriptions.
  HttpResponse own = get("/?q=harbour%20guide");
  EXPECT_NE(own.body.find("<mark>Harbour</mark> <mark>guide</mark></a></h2>"), std::string::npos) << own.body;
  EXPECT_NE(own.body.find("<p>A <mark>guide</mark></p>"), std::string::npos) << own.body;
  // A template written for the record's original fields gets them as plain texts.
  std::ofstream(server.workDir() + "/coreassets/results.html", std::ios::trunc)
      << "{{range .DBResults}}[{{.Id}}|{{.Url}}|{{.Title}}|{{.Description}}|{{.Body}}]{{end}}";
  HttpResponse parts = get("/?q=harbour%20guide");
  EXPECT_EQ(parts.body.find("<mark>"), std::string::npos) << parts.body;
  EXPECT_NE(parts.body.find("[2|https://guide.example/|Harbour guide|A guide|Walk along the quay.]"), std::string::npos)
      << parts.body;
}

TEST_F(Search, HostileRowsStayInertInHtml) {
  loadFixture("hostile.sql");
  Server server;
  HttpResponse r = get("/?q=hostile");
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(r.body.find("href=\"javascript:"), std::string::npos);
  EXPECT_EQ(r.body.find("\" onmouseover=\""), std::string::npos);
}

TEST_F(Search, BangRedirectsWithTheResultsPageBehindTheNote) {
  Server server;
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/?q=harbour%20!g", "https://www.google.com/search?q=harbour"},
      {"/?q=!gi%20old%20harbour", "https://www.google.com/search?tbm=isch&q=old+harbour"},
      {"/?q=!gm%20harbour%20street/1", "https://www.google.com/maps/search/harbour%20street%2F1"},
      {"/?q=cats%20%26%20dogs%20!B", "https://www.bing.com/search?q=cats+%26+dogs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), c.location);
    std::string escaped;
    for (char ch : std::string(c.location))
      escaped += ch == '&' ? std::string("&amp;") : ch == '+' ? std::string("&#43;") : std::string(1, ch);
    EXPECT_EQ(r.body.rfind("<a href=\"" + escaped + "\">See Other</a>.", 0), 0u) << r.body.substr(0, 200);
    EXPECT_TRUE(isResultsPage(r.body));
  }
  HttpResponse notes = get("/?q=harbour%20!g");
  EXPECT_NE(notes.body.find("map.example"), std::string::npos);  // the search ran too
  // The JSON routes never redirect; the bang is dropped from the search.
  JsonPage j = getJsonPage("/json?q=harbour%20!g");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.ids.size(), 7u);
  HttpResponse head = rawRequest("HEAD /?q=harbour%20!g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 303);
}

}  // namespace
}  // namespace tarn::e2e
