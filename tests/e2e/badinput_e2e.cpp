// Hostile input end to end: the injection and XSS word lists in every parameter, the
// cookie and the settings form; hostile texts stored in the index; junk at the level of
// the query string; protocol probes the server tests do not already send. Every page
// that comes back must be one of the system's own, shaped as for plain data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace tarn::e2e {
namespace {

// ---- an HTML tokenizer, enough to see which elements and attributes a page has ----

struct Tag {
  bool end = false;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where the raw text of element `name` ends: at "</name" followed by a space, "/" or ">".
size_t rawTextEnd(std::string_view html, size_t from, const std::string& name) {
  std::string hay = lower(std::string(html.substr(from)));
  for (size_t at = hay.find("</" + name); at != std::string::npos; at = hay.find("</" + name, at + 1)) {
    size_t after = at + 2 + name.size();
    if (after >= hay.size() || isSpace(hay[after]) || hay[after] == '/' || hay[after] == '>') return from + at;
  }
  return html.size();
}

// The tags of a page in document order, following the HTML tokenizer's rules for
// comments, markup declarations, attributes and the raw-text elements.
std::vector<Tag> tokenize(std::string_view html) {
  std::vector<Tag> tags;
  size_t i = 0, n = html.size();
  while (i < n) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      size_t e = html.find("-->", i + 4);
      i = e == std::string_view::npos ? n : e + 3;
      continue;
    }
    if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?')) {
      size_t e = html.find('>', i);
      Tag t;
      t.name = "!" + lower(std::string(html.substr(i + 2, std::min<size_t>(7, n - i - 2))));
      tags.push_back(t);
      i = e == std::string_view::npos ? n : e + 1;
      continue;
    }
    bool end = i + 1 < n && html[i + 1] == '/';
    size_t s = i + (end ? 2 : 1);
    if (s >= n || !isAlpha(html[s])) {
      if (end) {  // "</>" is dropped; "</ x>" is a bogus comment
        size_t e = html.find('>', s);
        i = e == std::string_view::npos ? n : e + 1;
      } else {
        ++i;
      }
      continue;
    }
    Tag t;
    t.end = end;
    size_t j = s;
    while (j < n && !isSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    t.name = lower(std::string(html.substr(s, j - s)));
    for (;;) {
      while (j < n && (isSpace(html[j]) || html[j] == '/')) ++j;
      if (j >= n || html[j] == '>') break;
      size_t a = j++;  // an attribute name may begin with "="
      while (j < n && !isSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      std::string name = lower(std::string(html.substr(a, j - a))), value;
      size_t k = j;
      while (k < n && isSpace(html[k])) ++k;
      if (k < n && html[k] == '=') {
        j = k + 1;
        while (j < n && isSpace(html[j])) ++j;
        if (j < n && (html[j] == '"' || html[j] == '\'')) {
          size_t e = html.find(html[j], j + 1);
          if (e == std::string_view::npos) e = n;
          value = std::string(html.substr(j + 1, e - j - 1));
          j = e + 1;
        } else {
          size_t v = j;
          while (j < n && !isSpace(html[j]) && html[j] != '>') ++j;
          value = std::string(html.substr(v, j - v));
        }
      }
      t.attrs.emplace_back(std::move(name), std::move(value));
    }
    i = j + 1;
    tags.push_back(t);
    if (!end) {
      static const std::set<std::string> rawText = {"script", "style", "title", "textarea", "xmp",
                                                    "iframe", "noembed", "noframes"};
      if (t.name == "plaintext") break;
      if (rawText.count(t.name)) i = rawTextEnd(html, std::min(i, n), t.name);
    }
  }
  return tags;
}

// The element and attribute names of a page in order: two pages rendered from one
// template with the same number of results have the same signature, whatever the data.
std::string signature(const std::vector<Tag>& tags) {
  std::string s;
  int inItem = 0, inNav = 0;
  for (const auto& t : tags) {
    // The marks of the visitor's words, and which paragraphs a result shows, depend on
    // the data: a result's shape is its heading and link alone.
    if (t.name == "mark" && t.attrs.empty()) continue;
    if (t.name == "li") inItem += t.end ? -1 : 1;
    if (inItem > 0 && t.name == "p") continue;
    // Whether a page has paging links, and which, depends on its number and on the
    // pages after it: the links' bar and its paragraph are no part of the shape.
    if (t.name == "nav") {
      inNav += t.end ? -1 : 1;
      continue;
    }
    if (inNav > 0 && t.name == "p") continue;
    if (inNav > 0 && t.name == "a" && (t.end || (t.attrs.size() == 2 && t.attrs[1].first == "rel"))) continue;
    s += t.end ? "</" : "<";
    s += t.name;
    for (const auto& a : t.attrs) s += " " + a.first;
    s += ">";
  }
  return s;
}

// An attribute value as the browser takes it: character references decoded, then the
// characters a URL parser strips removed.
std::string attributeUrl(const std::string& value) {
  static const std::map<std::string, std::string> named = {
      {"colon", ":"}, {"tab", "\t"}, {"newline", "\n"}, {"amp", "&"}, {"lt", "<"},
      {"gt", ">"},    {"quot", "\""}, {"apos", "'"},     {"sol", "/"}};
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '&') {
      size_t j = i + 1;
      if (j < value.size() && value[j] == '#') {
        bool hex = j + 1 < value.size() && (value[j + 1] == 'x' || value[j + 1] == 'X');
        size_t d = j + (hex ? 2 : 1), e = d;
        while (e < value.size() && (hex ? std::isxdigit(static_cast<unsigned char>(value[e])) : std::isdigit(static_cast<unsigned char>(value[e])))) ++e;
        if (e > d) {
          unsigned long cp = std::strtoul(value.substr(d, std::min<size_t>(e - d, 8)).c_str(), nullptr, hex ? 16 : 10);
          out += cp < 128 ? static_cast<char>(cp) : '?';
          i = e < value.size() && value[e] == ';' ? e : e - 1;
          continue;
        }
      } else {
        size_t e = j;
        while (e < value.size() && isAlpha(value[e])) ++e;
        auto it = named.find(lower(value.substr(j, e - j)));
        if (it != named.end()) {
          out += it->second;
          i = e < value.size() && value[e] == ';' ? e : e - 1;
          continue;
        }
      }
    }
    out += value[i];
  }
  std::string stripped;
  for (char c : out)
    if (static_cast<unsigned char>(c) > 0x20) stripped += c;
  return lower(stripped);
}

// Which attribute of the page, if any, would run script: an event handler or a URL
// attribute with a scheme that executes.
std::string scriptingAttribute(const std::vector<Tag>& tags) {
  static const std::set<std::string> urlAttrs = {"href", "src", "action", "formaction", "srcset", "poster",
                                                 "background", "data", "xlink:href", "dynsrc", "lowsrc"};
  for (const auto& t : tags)
    for (const auto& [name, value] : t.attrs) {
      if (name.starts_with("on")) return t.name + " " + name;
      if (!urlAttrs.count(name)) continue;
      std::string url = attributeUrl(value);
      // An icon is shown as an image, which runs no script, so the page's own inline icon may be data.
      if (t.name == "link" && name == "href" && url.starts_with("data:image/") &&
          std::count(t.attrs.begin(), t.attrs.end(), std::pair<std::string, std::string>{"rel", "icon"}))
        continue;
      for (const char* scheme : {"javascript:", "vbscript:", "data:"})
        if (url.starts_with(scheme)) return t.name + " " + name + "=" + value;
    }
  return "";
}

// ---- the pages of the system -----------------------------------------------------

enum class Route { kSearchHtml, kSearchJson, kSettingsGet, kSettingsPost, kSurprise };

// The signatures of every page each route may answer with, learnt from plain data.
struct PageBook {
  std::map<std::string, std::string> kindOf;  // signature -> page kind
  std::map<std::string, std::string> titleOf;  // page kind -> its title, or its title's end
};

PageBook& book() {
  static PageBook b;
  return b;
}

void learn(const std::string& kind, const std::string& bytes) {
  HttpResponse r = rawRequest(bytes);
  ASSERT_EQ(r.status, kind == "bang" ? 303 : kind == "error" ? 400 : 200) << kind << ": " << bytes;
  std::string sig = signature(tokenize(r.body));
  auto [it, fresh] = book().kindOf.emplace(sig, kind);
  ASSERT_TRUE(fresh || it->second == kind) << "pages " << kind << " and " << it->second << " look alike";
}

// What the results page's title holds after the query.
std::string resultsTitleEnd() {
  std::string t = assetTitle("results.html");
  size_t action = t.rfind("}}");
  return action == std::string::npos ? t : t.substr(action + 2);
}

void learnPages() {
  auto& b = book();
  b.titleOf = {{"form", assetTitle("form.html")},
               {"jsonLanding", assetTitle("json/json.html")},
               {"error", assetTitle("error.html")},
               {"settings", assetTitle("settings/settings.html")},
               {"agree", assetTitle("settings/agree.html")},
               {"gohome", assetTitle("settings/gohome.html")},
               {"surprise", assetTitle("surprise.html")},
               {"results", resultsTitleEnd()},
               {"bang", resultsTitleEnd()}};
  // Every results page size: cntK finds 13 - K rows; nothing finds none.
  for (int k = 1; k <= 13; ++k) {
    std::string q = k == 13 ? "nothingmatchesthis" : "cnt" + std::to_string(k);
    learn("results", getRequest("/?q=" + q));
    learn("bang", getRequest("/?q=" + q + "%20!g"));
    learn("results", getRequest("/?q=" + q + "%20!zz"));  // noted as no known shortcut
    learn("results", getRequest("/?q=" + q, {"Cookie: ws=0"}));  // no filter to name
    // Past the word bound the query is cut, and the page says so.
    std::string many = q;
    for (int i = 0; i < 40; ++i) many += "%20" + q;
    learn("results", getRequest("/?q=" + many));
  }
  learn("results", getRequest("/?q=cnt1&p=2"));  // past the last result
  learn("results", getRequest("/?q=cnt1&p=-1"));  // the statement failed: no notes
  learn("form", getRequest("/"));
  learn("jsonLanding", getRequest("/json"));
  learn("error", postRequest("/settings", "agree=%zz"));
  for (int ws = 0; ws < 4; ++ws) learn("settings", getRequest("/settings", {"Cookie: ws=" + std::to_string(ws)}));
  learn("agree", postRequest("/settings", ""));
  learn("gohome", postRequest("/settings", "agree=on"));
  learn("surprise", getRequest("/surprise"));               // the plain surprise page
  learn("surprise", getRequest("/surprise", {"Cookie: ws=3"}));  // none over http
}

const std::set<std::string>& kindsFor(Route route) {
  static const std::map<Route, std::set<std::string>> kinds = {
      {Route::kSearchHtml, {"results", "bang", "form"}},
      {Route::kSearchJson, {"jsonLanding"}},
      {Route::kSettingsGet, {"settings"}},
      {Route::kSettingsPost, {"agree", "gohome", "error"}},
      {Route::kSurprise, {"surprise"}},
  };
  return kinds.at(route);
}

// The shape of a JSON results document; empty when it has it, else what is wrong.
std::string jsonShapeFault(const std::string& body, boost::json::value* out = nullptr) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return "not JSON: " + ec.message();
  if (!doc.is_object()) return "not an object";
  const auto& o = doc.as_object();
  if (!o.contains("query") || !o.at("query").is_string()) return "no query";
  if (!o.contains("page") || !o.at("page").is_string()) return "no page";
  if (!o.contains("findMore") || !o.at("findMore").is_bool()) return "no findMore";
  if (!o.contains("results") || !o.at("results").is_array()) return "no results";
  for (const auto& row : o.at("results").as_array()) {
    if (!row.is_object()) return "a result is no object";
    for (const char* f : {"id", "url", "title", "description", "body"})
      if (!row.as_object().contains(f) || !row.as_object().at(f).is_string()) return std::string("a result without ") + f;
  }
  if (out) *out = std::move(doc);
  return "";
}

// Everything wrong with one answer on a route; empty when it is one of the system's own
// pages, shaped as for plain data, sent in under a second.
std::string pageFault(Route route, const TimedResponse& t, double boundMs = 1000) {
  const HttpResponse& r = t.response;
  if (t.ms >= boundMs) return "took " + std::to_string(t.ms) + " ms";
  static const std::set<std::string> headerNames = {"content-type", "content-length", "date", "set-cookie",
                                                    "location", "connection"};
  for (const auto& h : r.headers)
    if (!headerNames.count(lower(h.first))) return "unexpected header " + h.first;
  if (r.status == 303) {
    if (route != Route::kSearchHtml) return "303 outside the search form";
    std::string loc = r.header("Location");
    if (!loc.starts_with("https://www.google.com/") && !loc.starts_with("https://www.bing.com/"))
      return "303 to " + loc;
  } else if (r.status != 200 && !(r.status == 400 && route == Route::kSettingsPost)) {
    // An unreadable settings form is the one page answered with 400.
    return "status " + std::to_string(r.status);
  }
  auto cookies = r.headersNamed("Set-Cookie");
  if (route == Route::kSettingsPost) {
    if (cookies.size() > 1) return "two cookies";
    if (cookies.size() == 1 && !std::regex_match(cookies[0], std::regex("ws=[0-3]; Path=/")))
      return "cookie " + cookies[0];
  } else if (!cookies.empty()) {
    return "a cookie outside the settings form";
  }
  if (route == Route::kSearchJson && r.header("Content-Type") == "application/json") {
    std::string fault = jsonShapeFault(r.body);
    return fault.empty() ? "" : fault + ": " + r.body.substr(0, 300);
  }
  std::vector<Tag> tags = tokenize(r.body);
  auto it = book().kindOf.find(signature(tags));
  if (it == book().kindOf.end()) return "a page of no known shape: " + signature(tags).substr(0, 2000);
  const std::string& kind = it->second;
  if (!kindsFor(route).count(kind)) return "the page " + kind + " on this route";
  if ((kind == "error") != cookies.empty() && route == Route::kSettingsPost) return "cookie and page disagree";
  if ((kind == "error") != (r.status == 400) && route == Route::kSettingsPost) return "status and page disagree";
  std::string title = htmlTitle(r.body), want = book().titleOf.at(kind);
  if (kind == "results" || kind == "bang" ? !title.ends_with(want) : title != want) return "title " + title;
  if (std::string bad = scriptingAttribute(tags); !bad.empty()) return "scripting attribute " + bad;
  return "";
}

// ---- the index must come out as it went in ---------------------------------------

struct Fingerprint {
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint() {
  Fingerprint f;
  for (const char* sql : {"SELECT COUNT(*) FROM tindex", "CHECKSUM TABLE tindex",
                          "SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM information_schema.TABLES "
                          "WHERE TABLE_SCHEMA NOT IN ('information_schema', 'performance_schema')",
                          "SELECT GROUP_CONCAT(SCHEMA_NAME ORDER BY SCHEMA_NAME) FROM information_schema.SCHEMATA",
                          "SELECT GROUP_CONCAT(CONCAT(User, '@', Host) ORDER BY User) FROM mysql.user"})
    for (auto& row : adminQuery(sql)) f.rows.push_back(row);
  return f;
}

// Server counters of the statements that change data or structure.
std::vector<std::vector<std::string>> writeCounters() {
  return adminQuery(
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_insert', 'Com_insert_select', 'Com_update', "
      "'Com_update_multi', 'Com_delete', 'Com_delete_multi', 'Com_replace', 'Com_truncate', 'Com_drop_table', "
      "'Com_create_table', 'Com_alter_table', 'Com_drop_db', 'Com_create_db', 'Com_grant', 'Com_create_user', "
      "'Com_load', 'Com_call_procedure', 'Com_kill', 'Com_lock_tables', 'Com_flush')");
}

const char* const kWordlists = "/usr/share/wfuzz/wordlist/Injections/";

// The lines of a word list, without their line ends; every `every`-th line only.
std::vector<std::string> wordlist(const std::string& name, int every = 1) {
  std::string text = readFile(kWordlists + name);
  EXPECT_FALSE(text.empty()) << "word list " << name << " missing: install the wfuzz package";
  std::vector<std::string> lines;
  std::istringstream in(text);
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && k % every == 0) lines.push_back(line);
  }
  return lines;
}

// Every byte but the unreserved ones percent-encoded: the server decodes the payload
// exactly.
std::string encodeAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The payload as a fuzzer puts it into a URL: as it stands, with only the bytes that
// cannot stand in a request line encoded. Its own "%", "&", "=" and ";" stay.
std::string encodeRaw(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loadFixture("xss.sql");
    // The XSS list stored in every text column, one row a line.
    std::string sql = "INSERT INTO tindex (id, url, title, description, body, tags) VALUES\n";
    auto xss = wordlist("XSS.txt");
    for (size_t i = 0; i < xss.size(); ++i) {
      std::string hex;
      for (unsigned char c : xss[i]) {
        static const char* digits = "0123456789ABCDEF";
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      std::string text = "CONVERT(X'" + hex + "' USING utf8mb4)";
      sql += std::string(i ? ",\n" : "") + "(" + std::to_string(1000 + i) + ", " + text + ", " + text + ", " + text +
             ", CONCAT('xssprobe ', " + text + "), 'xssprobe')";
    }
    adminSql(sql + ";");
    server_ = new Server();
    learnPages();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->stderrText(), "");
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { before_ = fingerprint(); }
  void TearDown() override { EXPECT_EQ(fingerprint(), before_) << "the index or the database changed"; }

  static Server* server_;
  Fingerprint before_;
};

Server* BadInput::server_ = nullptr;

struct Probe {
  Route route;
  std::string bytes;
};

// Runs the probes on a few connections at once; one failure line per faulty answer.
void expectOwnPages(const std::vector<Probe>& probes, const std::string& what) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto worker = [&] {
    for (size_t i; (i = next++) < probes.size();) {
      TimedResponse t = timedRequest(probes[i].bytes);
      std::string fault = pageFault(probes[i].route, t);
      if (!fault.empty()) {
        std::lock_guard<std::mutex> l(mu);
        faults.push_back(fault + "\n  request: " + probes[i].bytes.substr(0, 300));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(faults.empty()) << what << ": " << faults.size() << " of " << probes.size() << " answers wrong; first:\n"
                              << (faults.empty() ? "" : faults.front());
}

// The page check itself sees what data could smuggle into a page.
TEST_F(BadInput, PageCheckSeesInjectedMarkup) {
  TimedResponse plain = timedRequest(getRequest("/?q=cnt1"));
  ASSERT_EQ(pageFault(Route::kSearchHtml, plain), "");
  auto replaced = [&](std::string_view from, std::string_view to) {
    TimedResponse t = plain;
    size_t at = t.response.body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.response.body.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"</h1>", "</h1><img src=x onerror=alert(1)>"},
      {"<title>cnt1", "<title></title><script>alert(1)</script>"},
      {"\"cnt1\"", "\"cnt1\" onmouseover=\"alert(1)\""},
      {"\"cnt1\"", "cnt1 autofocus"},
      {"href=\"https://cnt12.example/\"", "href=\"javascript:alert(1)\""},
      {"href=\"https://cnt12.example/\"", "href=\" jav&#x09;ascript&colon;alert(1)\""},
      {"<li>", "<li><a href=\"/\">x</a>"},
      {"<head>", "<head><!-- --!><b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_NE(pageFault(Route::kSearchHtml, replaced(c.from, c.to)), "");
  }
  TimedResponse slow = plain;
  slow.ms = 1000;
  EXPECT_NE(pageFault(Route::kSearchHtml, slow), "");
  TimedResponse header = plain;
  header.response.headers.emplace_back("X-Evil", "1");
  EXPECT_NE(pageFault(Route::kSearchHtml, header), "");
  TimedResponse json = timedRequest(getRequest("/json?q=cnt1"));
  ASSERT_EQ(pageFault(Route::kSearchJson, json), "");
  json.response.body.insert(json.response.body.find("\"title\": \"") + 10, "\"");
  EXPECT_NE(pageFault(Route::kSearchJson, json), "");
  EXPECT_NE(pageFault(Route::kSettingsGet, plain), "") << "a results page where the settings page belongs";
}

TEST_F(BadInput, WordlistsInEveryParameter) {
  auto counters = writeCounters();
  std::vector<std::string> payloads;
  for (const auto& list : {wordlist("SQL.txt"), wordlist("XSS.txt"), wordlist("bad_chars.txt"),
                           wordlist("All_attack.txt", 3)})
    payloads.insert(payloads.end(), list.begin(), list.end());
  ASSERT_GT(payloads.size(), 300u);
  std::vector<Probe> probes;
  for (const auto& p : payloads) {
    for (auto encode : {encodeAll, encodeRaw}) {
      std::string e = encode(p);
      for (const char* base : {"/", "/json"}) {
        Route route = base[1] == 'j' ? Route::kSearchJson : Route::kSearchHtml;
        probes.push_back({route, getRequest(std::string(base) + "?q=" + e)});
        probes.push_back({route, getRequest(std::string(base) + "?q=xssprobe%20site:" + e)});
        probes.push_back({route, getRequest(std::string(base) + "?q=xssprobe&p=" + e)});
      }
      probes.push_back({Route::kSettingsPost,
                        postRequest("/settings", "worksafe=" + e + "&filterHTTPS=" + e + "&agree=" + e + "&agreesubmit=" + e)});
    }
    std::string cookie = "Cookie: ws=" + p;
    probes.push_back({Route::kSearchHtml, getRequest("/?q=xssprobe", {cookie})});
    probes.push_back({Route::kSearchJson, getRequest("/json?q=xssprobe", {cookie})});
    probes.push_back({Route::kSettingsGet, getRequest("/settings", {cookie})});
    probes.push_back({Route::kSurprise, getRequest("/surprise", {cookie})});
    probes.push_back({Route::kSettingsPost, postRequest("/settings", "agree=" + p + "&worksafe=on", {cookie})});
  }
  expectOwnPages(probes, "word lists");
  EXPECT_EQ(writeCounters(), counters) << "a statement that writes reached the database";
}

// MyISAM's boolean parser takes every text; InnoDB's refuses some ("@", "c++", a lone
// operator). With such an index the refused text fails the statement, and the visitor
// gets the results page without results and with Page "0".
TEST_F(BadInput, TextTheFullTextParserRefuses) {
  struct InnoDbIndex {
    InnoDbIndex() { adminSql("ALTER TABLE tindex ENGINE=InnoDB;"); }
    ~InnoDbIndex() { adminSql("ALTER TABLE tindex ENGINE=MyISAM;"); }
  } innodb;
  size_t printed = server_->stdoutText().size();
  int refused = 0;
  for (const char* q : {"%40", "c%2B%2B", "%2A%2A", "%28%28%28", "~~", "cnt1%20-"}) {
    SCOPED_TRACE(q);
    TimedResponse t = timedRequest(getRequest(std::string("/json?q=") + q));
    ASSERT_EQ(pageFault(Route::kSearchJson, t), "");
    boost::json::value doc;
    ASSERT_EQ(jsonShapeFault(t.response.body, &doc), "");
    const auto& o = doc.as_object();
    if (o.at("page").as_string() == "0") {
      ++refused;
      EXPECT_TRUE(o.at("results").as_array().empty());
      EXPECT_FALSE(o.at("findMore").as_bool());
    }
    EXPECT_EQ(pageFault(Route::kSearchHtml, timedRequest(getRequest(std::string("/?q=") + q))), "");
  }
  // A text the parser takes is served from the same index.
  boost::json::value doc;
  ASSERT_EQ(jsonShapeFault(get("/json?q=cnt1").body, &doc), "");
  EXPECT_EQ(doc.as_object().at("results").as_array().size(), 12u);
  EXPECT_GE(refused, 3) << "the parser refused too few of the texts to show anything";
  // Each failed statement left its text, after a line feed, on standard output.
  std::string out = server_->stdoutText().substr(printed);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 * refused) << out;
  EXPECT_NE(out.find("syntax"), std::string::npos) << out;
}

// Every JSON result page of a search, in order, until one comes back short.
std::vector<boost::json::value> jsonPages(const std::string& q) {
  std::vector<boost::json::value> pages;
  for (int p = 1; p <= 10; ++p) {
    HttpResponse r = get("/json?q=" + q + "&p=" + std::to_string(p));
    boost::json::value doc;
    std::string fault = jsonShapeFault(r.body, &doc);
    EXPECT_EQ(fault, "") << q << " page " << p << ": " << r.body.substr(0, 600);
    if (!fault.empty()) break;
    size_t n = doc.as_object().at("results").as_array().size();
    pages.push_back(std::move(doc));
    if (n < 12) break;
  }
  return pages;
}

TEST_F(BadInput, StoredHostileTextsStayInert) {
  auto stored = adminQuery("SELECT id FROM tindex WHERE id >= 100 ORDER BY id");
  ASSERT_GT(stored.size(), 40u);
  // Every hostile row shows on some page of the search for the word they share.
  std::set<std::string> shown;
  for (const auto& page : jsonPages("xssprobe"))
    for (const auto& row : page.as_object().at("results").as_array()) shown.insert(row.as_object().at("id").as_string().c_str());
  std::set<std::string> all;
  for (const auto& row : stored) all.insert(row[0]);
  EXPECT_EQ(shown, all);

  std::vector<Probe> probes;
  for (const char* q : {"xssprobe", "script", "alert", "onmouseover", "javascript", "img", "title", "xssprobe%20-https",
                        "%22xssprobe%22", "xssprobe%20site:javascript", "%2Bxssprobe%20%2Balert"})
    for (int p = 1; p <= 5; ++p)
      for (const char* base : {"/", "/json"}) {
        Route route = base[1] == 'j' ? Route::kSearchJson : Route::kSearchHtml;
        probes.push_back({route, getRequest(std::string(base) + "?q=" + q + "&p=" + std::to_string(p))});
      }
  expectOwnPages(probes, "stored texts on the results pages");

  // The HTML page shows as many results as the JSON page of the same search.
  for (int p = 1; p <= 5; ++p) {
    SCOPED_TRACE(p);
    std::string page = "&p=" + std::to_string(p);
    auto tags = tokenize(get("/?q=xssprobe" + page).body);
    size_t items = std::count_if(tags.begin(), tags.end(), [](const Tag& t) { return !t.end && t.name == "li"; });
    boost::json::value doc;
    ASSERT_EQ(jsonShapeFault(get("/json?q=xssprobe" + page).body, &doc), "");
    EXPECT_EQ(items, doc.as_object().at("results").as_array().size());
  }

  // Each hostile address as the one surprise page on offer.
  AdminSession admin;
  for (const auto& row : stored) {
    SCOPED_TRACE("surprise row " + row[0]);
    ASSERT_TRUE(admin.run("UPDATE tindex SET surprise = (id = " + row[0] + ")"));
    TimedResponse t = timedRequest(getRequest("/surprise"));
    EXPECT_EQ(pageFault(Route::kSurprise, t), "");
    EXPECT_EQ(t.response.body.find("There is no page"), std::string::npos) << "the row was not offered";
  }
  ASSERT_TRUE(admin.run("UPDATE tindex SET surprise = (id = 14)"));
}

TEST_F(BadInput, QueryLevelJunk) {
  std::string manyCookies = "Cookie: ";
  for (int i = 0; i < 1500; ++i) {
    std::string n = std::to_string(i);
    manyCookies.append("c").append(n).append("=v").append(n).append("; ");
  }
  struct Case {
    const char* name;
    Route route;
    std::string bytes;
    const char* kind;  // the page expected ("json" for a JSON document)
    std::string contains = {};
  } cases[] = {
      {"bad escape: the pair is skipped", Route::kSearchHtml, getRequest("/?q=%zz"), "form"},
      {"short escape", Route::kSearchHtml, getRequest("/?q=%4"), "form"},
      {"escape at the end", Route::kSearchHtml, getRequest("/?q=cnt1%"), "form"},
      {"lone percent", Route::kSearchJson, getRequest("/json?q=%"), "jsonLanding"},
      {"skipped pair before q", Route::kSearchHtml, getRequest("/?x=%zz&q=cnt12"), "results", "cnt12.example"},
      {"skipped first q, second not used", Route::kSearchHtml, getRequest("/?q=%zz&q=cnt12"), "results", "cnt12.example"},
      {"skipped p", Route::kSearchJson, getRequest("/json?q=cnt1&p=%G1"), "json", "\"page\": \"2\""},
      {"NUL in q", Route::kSearchHtml, getRequest("/?q=cnt12%00"), "results"},
      {"NUL in site", Route::kSearchHtml, getRequest("/?q=cnt1%20site:%00"), "results"},
      {"NUL in p", Route::kSearchJson, getRequest("/json?q=cnt1&p=2%00"), "json", "\"page\": \"2\""},
      {"invalid UTF-8", Route::kSearchHtml, getRequest("/?q=%FF%FE%FD"), "results"},
      {"overlong slash", Route::kSearchHtml, getRequest("/?q=%C0%AF"), "results"},
      {"lone surrogate", Route::kSearchJson, getRequest("/json?q=%ED%A0%80"), "json"},
      {"truncated sequence", Route::kSearchHtml, getRequest("/?q=cnt1%E2%82"), "results"},
      {"beyond U+10FFFF", Route::kSearchJson, getRequest("/json?q=%F4%90%80%80"), "json"},
      {"1 500 cookies, then ws", Route::kSettingsGet, getRequest("/settings", {manyCookies + "ws=3"}), "settings",
       "id=\"filterHTTPS\" name=\"filterHTTPS\" checked"},
      {"two cookies ws: the first counts", Route::kSettingsGet, getRequest("/settings", {"Cookie: ws=2; ws=1"}),
       "settings", "id=\"filterHTTPS\" name=\"filterHTTPS\" checked"},
      {"two Cookie headers: the first counts", Route::kSettingsGet,
       getRequest("/settings", {"Cookie: ws=0", "Cookie: ws=3"}), "settings", "name=\"worksafe\" >"},
      {"CR LF in a form value", Route::kSettingsPost,
       postRequest("/settings", "worksafe=on%0D%0ASet-Cookie:%20evil=1&agree=on%0D%0AX-Evil:%201"), "agree"},
      {"CR LF in a bang query", Route::kSearchHtml, getRequest("/?q=!g%20a%0D%0AX-Evil:%201%0D%0A"), "bang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedResponse t = timedRequest(c.bytes);
    EXPECT_EQ(pageFault(c.route, t), "");
    const HttpResponse& r = t.response;
    if (std::string_view(c.kind) == "json") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      auto it = book().kindOf.find(signature(tokenize(r.body)));
      EXPECT_TRUE(it != book().kindOf.end() && it->second == c.kind) << r.body.substr(0, 300);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 3000);
    }
    for (const auto& h : r.headers) {
      EXPECT_EQ(h.second.find_first_of("\r\n"), std::string::npos) << h.first;
      EXPECT_EQ(lower(h.first).find("evil"), std::string::npos) << h.first << ": " << h.second;
      if (lower(h.first) == "set-cookie") {
        EXPECT_TRUE(h.second.starts_with("ws=")) << h.second;
      }
    }
  }
  // The form values that carried line breaks are not "on": the cookie says work-safe.
  HttpResponse r = rawRequest(postRequest("/settings", "worksafe=on%0D%0A&agree=on%0A"));
  EXPECT_EQ(r.headersNamed("Set-Cookie"), std::vector<std::string>{"ws=1; Path=/"});
}

// CPU time of a process so far (user and system), in milliseconds.
double cpuMs(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A 100 KiB query gets its page. The database's full-text search may take seconds over
// thousands of words (no length limit applies to the query), so the bound of one second
// holds for the server's own work on it.
TEST_F(BadInput, LongQueriesGetTheirPages) {
  std::string words, word(100u << 10, 'x'), pairs;
  while (words.size() < (100u << 10)) words += "xssprobe ";
  while (pairs.size() < (100u << 10)) pairs += "+\"xss probe\" -cnt1 ";
  const int database = std::atoi(readFile(databaseDir() + "/mysqld.pid").c_str());
  struct Case {
    const char* name;
    Route route;
    std::string target;
  } cases[] = {
      {"one 100 KiB word", Route::kSearchJson, "/json?q=" + encodeAll(word)},
      {"100 KiB of one word repeated", Route::kSearchHtml, "/?q=" + encodeAll(words)},
      {"100 KiB of one word repeated, JSON", Route::kSearchJson, "/json?q=" + encodeAll(words)},
      {"100 KiB of phrases and operators", Route::kSearchJson, "/json?q=" + encodeAll(pairs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double tarnBefore = cpuMs(server_->pid()), databaseBefore = cpuMs(database);
    TimedResponse t = timedRequest(getRequest(c.target), 60000);
    double tarn = cpuMs(server_->pid()) - tarnBefore, db = cpuMs(database) - databaseBefore;
    EXPECT_EQ(pageFault(c.route, t, 60000), "");
    EXPECT_LT(tarn, 1000) << "the server's CPU time on one request (the database's: " << db << " ms)";
  }
}

// ---- protocol probes -------------------------------------------------------------

TEST_F(BadInput, ProtocolProbesGetOneRefusal) {
  const std::string follower = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string bigHeaders, smallHeaders;
  for (int i = 0; i < 5000; ++i) {
    bigHeaders += "X-H" + std::to_string(i) + ": " + std::string(220, 'a') + "\r\n";
    smallHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  }
  ASSERT_GT(bigHeaders.size(), 1u << 20);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"5 000 headers over 1 MiB", "GET / HTTP/1.1\r\nHost: a\r\n" + bigHeaders + "\r\n", "431"},
      {"chunked twice in one field",
       "POST /settings HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunked twice in two fields",
       "POST /settings HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"two lengths, one empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length:\r\n\r\nabc", "400"},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabcd", "400"},
      {"folded continuation of a length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n 4\r\n\r\nabcd", "400"},
      // Versions other than 1.x: any refusal of the client's (4xx) or the server's (5xx).
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", nullptr},
      {"HTTP/0.9 request", "GET /\r\n", nullptr},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", nullptr},
      {"version 3", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Exchange ex = rawExchange(c.request + follower);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (c.status) {
      EXPECT_TRUE(ex.bytes.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << ex.bytes.substr(0, 200);
    } else {
      EXPECT_TRUE(std::regex_search(ex.bytes, std::regex("^HTTP/1\\.1 [45]\\d\\d "))) << ex.bytes.substr(0, 200);
    }
    EXPECT_EQ(countOf(ex.bytes, "HTTP/1."), 1u) << ex.bytes.substr(0, 400);
    EXPECT_TRUE(ex.closed);
  }
  // No limit on the number of fields, only on their size: 5 000 small ones are served.
  TimedResponse t = timedRequest("GET /settings HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + smallHeaders + "\r\n");
  EXPECT_EQ(t.response.status, 200);
  EXPECT_LT(t.ms, 1000);
  // The server is still there for everyone else.
  EXPECT_EQ(get("/settings").status, 200);
}

}  // namespace
}  // namespace tarn::e2e
