// The settings, surprise and help pages and the stylesheet over real HTTP, against the
// private MariaDB.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace tarn::e2e {
namespace {

TEST(SettingsPage, GetShowsThePreferencesOfTheCookie) {
  Server server;
  // The cookie is a sum: 1 for work-safe and 2 for HTTPS filtering, so ws=3 ticks both and ws=2
  // only the second. "01" is not an accepted spelling and gives the same boxes as no cookie:
  // work-safe on, HTTPS off.
  struct Case {
    std::vector<std::string> headers;
    bool worksafeChecked, httpsChecked;
  } cases[] = {
      {{}, true, false},
      {{"Cookie: ws=3"}, true, true},
      {{"Cookie: ws=2"}, false, true},
      {{"Cookie: ws=0"}, false, false},
      {{"Cookie: ws=01"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no cookie" : c.headers[0]);
    HttpResponse r = get("/settings", c.headers);
    ASSERT_EQ(r.status, 200);
    // Showing the form must not write a cookie, not even to replace an unreadable one.
    EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
    EXPECT_EQ(htmlTitle(r.body), assetTitle("settings/settings.html"));
    // Each checkbox input carries "checked" exactly when its preference is on.
    auto checked = [&](const std::string& name) {
      // Finds the attribute, then widens to the enclosing tag from "<" up to ">", so the word
      // "checked" elsewhere on the page does not count. A box that is not on the page is reported
      // as unchecked.
      size_t at = r.body.find("name=\"" + name + "\"");
      if (at == std::string::npos) return false;
      size_t start = r.body.rfind('<', at), end = r.body.find('>', at);
      return r.body.substr(start, end - start).find("checked") != std::string::npos;
    };
    EXPECT_EQ(checked("worksafe"), c.worksafeChecked);
    EXPECT_EQ(checked("filterHTTPS"), c.httpsChecked);
  }
}

TEST(SettingsPage, PostFollowsThePreferenceTable) {
  Server server;
  const std::string gohome = assetTitle("settings/gohome.html");
  const std::string agree = assetTitle("settings/agree.html");
  // The titles are how the table tells the two pages apart; if they were equal, the page column
  // would prove nothing.
  ASSERT_NE(gohome, agree);
  struct Case {
    const char* condition;
    const char* cookie;  // "" for none
    const char* form;
    // The number after "ws=" in the answer. For example, a cookie of 3 with agree=on loses the 1
    // for work-safe and keeps the 2 for HTTPS, which gives 2.
    const char* written;
    const std::string& page;
  } cases[] = {
      // Agreeing turns work-safe filtering off and keeps the HTTPS choice of the cookie.
      {"agreed, no cookie", "", "agree=on", "0", gohome},
      {"agreed, unreadable cookie, HTTPS box ignored", "ws=x", "agree=on&filterHTTPS=on", "0", gohome},
      {"agreed, work-safe box ignored", "ws=1", "agree=on&worksafe=on", "0", gohome},
      {"agreed, stored HTTPS kept", "ws=3", "agree=on", "2", gohome},
      {"agreed, stored HTTPS kept, other boxes ignored", "ws=2", "agree=on&worksafe=on&agreesubmit=on", "2", gohome},
      // Work-safe ticked, or the confirmation sent without agreeing: work-safe on, HTTPS as ticked.
      {"work-safe ticked", "ws=0", "worksafe=on", "1", gohome},
      {"work-safe and HTTPS ticked, no cookie", "", "worksafe=on&filterHTTPS=on", "3", gohome},
      {"work-safe and HTTPS ticked, was off", "ws=2", "worksafe=on&filterHTTPS=on", "3", gohome},
      {"confirmed without agreeing", "ws=3", "agreesubmit=on", "1", gohome},
      {"confirmed without agreeing, HTTPS ticked", "ws=1", "agreesubmit=on&filterHTTPS=on", "3", gohome},
      // Work-safe unticked while it is on: the confirmation page, work-safe still on.
      {"work-safe unticked, no cookie", "", "", "1", agree},
      {"work-safe unticked, \"ON\" is not on", "ws=3", "worksafe=ON", "1", agree},
      {"work-safe unticked, HTTPS ticked", "ws=1", "filterHTTPS=on", "3", agree},
      // Work-safe unticked while it is already off: it stays off, HTTPS as ticked.
      {"work-safe stays off", "ws=0", "", "0", gohome},
      {"work-safe stays off, HTTPS ticked", "ws=2", "filterHTTPS=on", "2", gohome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + ": cookie=" + c.cookie + " form=" + c.form);
    std::vector<std::string> headers;
    // An empty entry sends no Cookie header at all, which is not the same as sending an empty one.
    if (*c.cookie) headers.push_back(std::string("Cookie: ") + c.cookie);
    HttpResponse r = postForm("/settings", c.form, headers);
    ASSERT_EQ(r.status, 200);
    // Compares the full list, so a missing cookie, a second one or a different path fails too.
    EXPECT_EQ(r.headersNamed("Set-Cookie"), std::vector<std::string>{std::string("ws=") + c.written + "; Path=/"});
    EXPECT_EQ(htmlTitle(r.body), c.page);
  }
}

TEST(SettingsPage, FormFieldsComeFromBodyThenQuery) {
  Server server;
  // agree named only in the URL still counts.
  HttpResponse r = postForm("/settings/?agree=on", "worksafe=off");
  // The 0 can only come from the agree in the URL: without it, an unticked work-safe box and no
  // cookie would write 1, as the table in PostFollowsThePreferenceTable shows.
  EXPECT_EQ(r.headersNamed("Set-Cookie"), std::vector<std::string>{"ws=0; Path=/"});
  // The body's value comes first: worksafe=on in the body wins over the URL's.
  r = postForm("/settings?worksafe=x", "worksafe=on");
  EXPECT_EQ(r.headersNamed("Set-Cookie"), std::vector<std::string>{"ws=1; Path=/"});
}

TEST(SettingsPage, OtherMethodsShowTheFormAndWriteNothing) {
  Server server;
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The body is the 8 bytes "agree=on", which in a POST would write ws=0. With these methods it
    // must have no effect.
    HttpResponse r = rawRequest(std::string(method) +
                                " /settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8\r\n\r\nagree=on");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
    EXPECT_EQ(htmlTitle(r.body), assetTitle("settings/settings.html"));
  }
  // A HEAD answer has headers but no body, so only the status and the absence of a cookie can be
  // checked, not the title.
  HttpResponse head = rawRequest("HEAD /settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.headersNamed("Set-Cookie").empty());
}

TEST(SettingsPage, UnreadableFormShowsTheErrorAndWritesNoCookie) {
  Server server;
  const std::string error = assetTitle("error.html");
  // An escape that is not hexadecimal, a semicolon as separator, and an escape cut short. One bad
  // part spoils the whole form: the agree=on in the second text is not acted on either.
  for (const char* form : {"agree=%zz", "agree=on;worksafe=on", "worksafe=%4"}) {
    SCOPED_TRACE(form);
    HttpResponse r = postForm("/settings", form);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
    EXPECT_EQ(htmlTitle(r.body), error);
  }
  // A broken escape in the URL is enough, even with an empty body, because the form's fields are
  // read from both.
  HttpResponse r = postForm("/settings?agree=%", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
  EXPECT_EQ(htmlTitle(r.body), error);
}

TEST(SettingsPage, OversizedBodyMakesTheFormUnreadable) {
  Server server;
  // 10u << 20 is 10,485,760 bytes (10 MiB); with one more and the 11 bytes of "agree=on&x=" the
  // body has 10,485,772. The parentheses are needed because + binds tighter than <<. agree=on
  // comes first, so a server acting on the part it had already read would write a cookie.
  std::string body = "agree=on&x=" + std::string((10u << 20) + 1, 'a');
  HttpResponse r = postForm("/settings", body);
  // Too large is told apart from malformed: 413 here, 400 for a form that cannot be parsed.
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.headersNamed("Set-Cookie").empty());
  EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html"));
}

class SurprisePage : public ::testing::Test {
 protected:
  // Reloaded before each test, since EmptyIndexRendersTheTemplateWithoutAddress truncates the
  // table.
  void SetUp() override { loadFixture("surprise.sql"); }
};

TEST_F(SurprisePage, OffersOnlyWorksafeSurprisePages) {
  Server server;
  struct Case {
    const char* cookie;
    // True for the cookies that contain the 2 of the HTTPS preference; https addresses must then
    // not be offered.
    bool httpOnly;
  } cases[] = {{"", false}, {"ws=0", false}, {"ws=1", false}, {"ws=2", true}, {"ws=3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    std::set<std::string> seen;
    // The page offered can differ from one request to the next, so the addresses are gathered over
    // 24 requests for each cookie. Even rounds ask for a path below /surprise, which must behave
    // in the same way.
    for (int i = 0; i < 24; ++i) {
      std::vector<std::string> headers;
      if (*c.cookie) headers.push_back(std::string("Cookie: ") + c.cookie);
      HttpResponse r = get(i % 2 ? "/surprise" : "/surprise/x", headers);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(htmlTitle(r.body), assetTitle("surprise.html"));
      for (const char* url : {"https://secure.example/", "http://plain.example/", "http://nsfw.example/",
                              "http://hidden.example/"})
        if (r.body.find(std::string("href=\"") + url + "\"") != std::string::npos) seen.insert(url);
    }
    // This holds for ws=0 and ws=2 as well: turning work-safe off does not bring such pages into
    // the surprise.
    EXPECT_FALSE(seen.count("http://nsfw.example/"));
    EXPECT_FALSE(seen.count("http://hidden.example/"));
    EXPECT_TRUE(seen.count("http://plain.example/"));
    // Checks both directions: with the HTTPS preference the https page must not turn up at all,
    // and without it the page must turn up at least once in the 24 answers.
    EXPECT_EQ(seen.count("https://secure.example/") == 1, !c.httpOnly);
  }
}

TEST_F(SurprisePage, EmptyIndexRendersTheTemplateWithoutAddress) {
  adminSql("TRUNCATE TABLE tindex;");
  Server server;
  HttpResponse r = get("/surprise");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(htmlTitle(r.body), assetTitle("surprise.html"));
  // Looks only for links that begin with http, so the page's own relative links do not count.
  EXPECT_EQ(r.body.find("href=\"http"), std::string::npos);
}

TEST_F(SurprisePage, DatabaseDownShowsTheClientErrorAndServingGoesOn) {
  Server server;
  // Stopped after the server has started, so this tests the loss of a database the server could
  // already have used, not a failed start.
  stopDatabase();
  HttpResponse r = get("/surprise");
  // Started again before any check, so a failing expectation does not leave the database down for
  // the tests that follow.
  startDatabase();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(htmlTitle(r.body), assetTitle("error.html"));
  EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << r.body;  // the client's own words
  loadFixture("surprise.sql");
  // Sent to the same server process, which has to recover by itself. ws=3 filters out the https
  // page and leaves plain.example as the only one on offer, so a single request is enough.
  HttpResponse again = get("/surprise", {"Cookie: ws=3"});
  EXPECT_NE(again.body.find("href=\"http://plain.example/\""), std::string::npos);
}

TEST(HelpPage, AnExactRouteWithEveryKindOfQueryAndLinkedFromTheSearchPages) {
  Server server;
  HttpResponse r = get("/help");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(htmlTitle(r.body), assetTitle("help.html"));
  // One mark for each section, some of the documented operators and links to the other pages. %2A
  // is an encoded asterisk: that link runs the prefix search sqlit* as an example.
  for (const char* part : {"id=\"operators\"", "id=\"directives\"", "id=\"time\"", "id=\"bangs\"",
                           "id=\"preferences\"", "<code>+word</code>", "<code>site:text</code>", "<code>!tw</code>",
                           "<code>!gm</code>", "href=\"/settings\"", "href=\"/?q=sqlit%2A\""})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // Exact: a path under it is the search route's landing page.
  EXPECT_EQ(htmlTitle(get("/help/x").body), assetTitle("form.html"));
  // Covers both the landing page, which has no query, and a page with results.
  for (const char* from : {"/", "/?q=harbour"}) {
    SCOPED_TRACE(from);
    EXPECT_NE(get(from).body.find("<a href=\"/help\">"), std::string::npos);
  }
}

TEST(Stylesheet, ServedWithAnETagAndAnsweredWith304WhileItHolds) {
  Server server;
  HttpResponse r = get("/style.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
  // The file is served byte for byte as it stands in the source tree.
  EXPECT_EQ(r.body, readFile(sourcePath("coreassets/style.css")));
  EXPECT_NE(r.header("Cache-Control").find("max-age="), std::string::npos);
  const std::string tag = r.header("ETag");
  // An ETag is a quoted string. It must have something between the quotes, because one of the
  // cases below cuts off its last character; ASSERT stops the test before that.
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  // A 304 is due for the tag itself, its weak form with W/, a list that contains it, and "*". The
  // last case shortens the tag by one character, \"abc\" becoming \"ab\", to show that tags are
  // compared whole and not by prefix.
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(0, tag.size() - 2) + "\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    HttpResponse again = get("/style.css", {"If-None-Match: " + c.ifNoneMatch});
    EXPECT_EQ(again.status, c.status);
    // The tag goes out with a 304 as well as with a 200, so the client can keep using it.
    EXPECT_EQ(again.header("ETag"), tag);
    EXPECT_EQ(again.body.empty(), c.status == 304);
  }
  // An edited stylesheet is a new version with a new tag.
  std::ofstream(server.workDir() + "/coreassets/style.css", std::ios::app) << "\n/* edited */\n";
  // The edit went to the copy in the server's working directory, not to the source file. The
  // running server has to notice it without a restart, so the old tag no longer earns a 304.
  HttpResponse edited = get("/style.css", {"If-None-Match: " + tag});
  EXPECT_EQ(edited.status, 200);
  EXPECT_NE(edited.header("ETag"), tag);
  EXPECT_TRUE(edited.body.ends_with("/* edited */\n"));
  // Only the exact path serves it.
  EXPECT_EQ(get("/style.css/x").header("Content-Type").find("text/css"), std::string::npos);
}

}  // namespace
}  // namespace tarn::e2e
