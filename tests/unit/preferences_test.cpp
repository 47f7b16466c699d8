/*
 * Checks that the two preferences survive as one digit in the "ws" cookie. Reading starts from a
 * request with given Cookie headers, and writing ends in the one Set-Cookie header of a fresh
 * response.
 */
#include "pages/preferences.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// Each string becomes a header of its own, so a case can spread cookies over several headers.
Request withCookies(std::vector<std::string> cookieHeaders) {
  Request r;
  for (auto& h : cookieHeaders) r.headers.emplace_back("Cookie", std::move(h));
  return r;
}

// Worksafe counts 1 and filterHTTPS counts 2, so "ws=2" means false and true. Whatever is not a
// single digit from 0 to 3 gives the defaults, true and false; the cookie name is case-sensitive.
TEST(ReadPreferences, DecodesOnlyASingleDigitOfTheFirstCookie) {
  struct Case {
    std::vector<std::string> headers;
    bool worksafe, filterHTTPS;
  } cases[] = {
      {{}, true, false},
      {{"ws=0"}, false, false},
      {{"ws=1"}, true, false},
      {{"ws=2"}, false, true},
      {{"ws=3"}, true, true},
      {{"ws="}, true, false},
      {{"ws=01"}, true, false},
      {{"ws=a"}, true, false},
      {{"ws=4"}, true, false},
      {{"other=0; ws=2"}, false, true},
      {{"ws=2; ws=0"}, false, true},
      {{"ws=x; ws=0"}, true, false},  // the first cookie counts even when it is invalid
      {{"a=1", "ws=3"}, true, true},
      {{"ws=3", "ws=0"}, true, true},
      {{"WS=0"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
    Preferences p = readPreferences(withCookies(c.headers));
    EXPECT_EQ(p.worksafe, c.worksafe);
    EXPECT_EQ(p.filterHTTPS, c.filterHTTPS);
  }
}

TEST(WritePreferences, OneCookieWithPathOnly) {
  struct Case {
    bool worksafe, filterHTTPS;
    const char* header;
  } cases[] = {{false, false, "ws=0; Path=/"}, {true, false, "ws=1; Path=/"},
               {false, true, "ws=2; Path=/"},  {true, true, "ws=3; Path=/"}};
  for (const auto& c : cases) {
    // A new writer per case, since the check compares the whole header list.
    ResponseWriter w;
    writePreferences(w, c.worksafe, c.filterHTTPS);
    EXPECT_EQ(w.headers(), (std::vector<std::pair<std::string, std::string>>{{"Set-Cookie", c.header}}));
  }
}

}  // namespace
}  // namespace tarn
