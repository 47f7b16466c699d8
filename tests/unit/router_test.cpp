/*
 * Checks that paths are brought to one canonical form, that a request in another spelling is
 * answered with a redirect, and that a canonical path goes to the longest matching pattern. The
 * path and redirect helpers are called directly, while routing runs whole requests through a
 * router loaded from kRoutes. Its handlers record their pattern, so an empty record after a
 * request means that no handler ran.
 */
#include "http/router.h"
#include "routes.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(CleanPath, Table) {
  // Below the root, a trailing slash stays only when the input ends in one: "/a/." gives "/a" but
  // "/a/./" gives "/a/". The NUL case passes its length, 9, because a view built from the bare
  // literal would stop after "/a".
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"/settings", "/settings"},
      {"/settings/", "/settings/"},
      {"//settings", "/settings"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/x/../settings", "/settings"},
      {"/a/b/../../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"//", "/"},
      {"/\\evil.test/.", "/\\evil.test"},
      {std::string_view("/a\0b/../c", 9), "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
    // The canonical form is a fixed point.
    EXPECT_EQ(cleanPath(c.want), c.want);
  }
}

// A router with the server's route table whose fake handlers record the pattern.
class SevenRoutes : public ::testing::Test {
 protected:
  SevenRoutes() {
    // The lambda captures this to write ran_, so the router must not outlive the fixture; holding
    // it as a member ensures that.
    for (const Route& route : kRoutes)
      router_.handle(std::string(route.pattern), [this, p = route.pattern](ResponseWriter& w, const Request&) {
        ran_ = p;
        w.write("ok");
      }, route.readsBody);
  }

  // Serves a request for this decoded path and raw query.
  ResponseWriter serve(std::string path, std::string query = "") {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    // Without this, a redirected request would still show the pattern recorded by the request
    // before it.
    ran_.clear();
    ResponseWriter w;
    router_.serve(w, r);
    return w;
  }

  Router router_;
  std::string ran_;
};

TEST_F(SevenRoutes, LongestPatternWins) {
  // A pattern ending in "/" takes its whole subtree; the others match exactly, case included.
  // "/help/" falls to "/" because no "/help/" pattern exists, while "/json/" has its own.
  struct Case {
    std::string_view path, pattern;
  } cases[] = {
      {"/", "/"},
      {"/a/b", "/"},
      {"/json", "/json"},
      {"/json/", "/json/"},
      {"/json/x", "/json/"},
      {"/jsonx", "/"},
      {"/help", "/help"},
      {"/help/", "/"},
      {"/style.css", "/style.css"},
      {"/style.css/x", "/"},
      {"/surprise", "/surprise"},
      {"/surprise/x", "/surprise/"},
      {"/surprises", "/"},
      {"/Surprise", "/"},
      {"/settings", "/settings"},
      {"/settings/", "/settings/"},
      {"/settings/a/b", "/settings/"},
      {"/settingsx", "/"},
      {"/SETTINGS", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    ResponseWriter w = serve(std::string(c.path));
    EXPECT_EQ(ran_, c.pattern);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headerValue("Location"), "");
  }
}

TEST_F(SevenRoutes, NonCanonicalPathRedirectsBeforeAnyHandler) {
  // Paths arrive decoded, so the clean path is encoded again: "/./a b/../c%d" cleans to "/c%d" and
  // goes out as "/c%25d". The query arrives raw, so its "%20" stays as it is, while CR, LF and
  // space are escaped to keep it from starting a new header.
  struct Case {
    std::string_view path, query, location;
  } cases[] = {
      {"/x/../settings", "a=1&b=%20", "/settings?a=1&b=%20"},
      {"/x/../settings", "", "/settings"},
      {"//settings", "", "/settings"},
      {"/json/./x", "q=a", "/json/x?q=a"},
      {"/a/b/..", "", "/a"},
      {"", "q", "/?q"},
      {"/./a b/../c%d", "", "/c%25d"},
      {"/x/../\xC3\xA9\r\n/", "", "/%C3%A9%0D%0A/"},
      {"/x/../a", "q=\r\nSet-Cookie: x", "/a?q=%0D%0ASet-Cookie:%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ? " + std::string(c.query));
    ResponseWriter w = serve(std::string(c.path), std::string(c.query));
    EXPECT_EQ(ran_, "");
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headerValue("Location"), c.location);
    EXPECT_EQ(w.body(), "");
  }
}

// A redirect may never send the client to another host: "//host" and "/\host" are
// read as network paths by browsers.
TEST_F(SevenRoutes, RedirectNeverLeavesTheSite) {
  const std::string_view paths[] = {
      "/\\evil.test/.", "//evil.test/", "///evil.test", "/./\\evil.test", "/../\\\\evil.test/",
      "/..//evil.test/..", "/\\/evil.test/.", "/%5Cevil.test/.", "/x/..//\\evil.test", "/\t/evil.test/.",
  };
  for (std::string_view p : paths) {
    SCOPED_TRACE(std::string(p));
    ResponseWriter w = serve(std::string(p), "x=1");
    ASSERT_EQ(w.status(), 301);
    std::string loc = w.headerValue("Location");
    ASSERT_FALSE(loc.empty());
    EXPECT_EQ(loc[0], '/');
    if (loc.size() > 1) {
      EXPECT_NE(loc[1], '/');
      EXPECT_NE(loc[1], '\\');
    }
    // A raw tab or line break matters too: browsers strip them from a URL, so a slash, a tab and
    // "/evil.test" would read as "//evil.test".
    EXPECT_EQ(loc.find_first_of("\\\r\n\t "), std::string::npos);
  }
}

TEST(RedirectLocation, StaysOnSiteForAnyInput) {
  // These paths skip cleanPath, so redirectLocation itself must collapse leading slashes and add a
  // missing one. "?" and "#" are escaped, or they would end the path early.
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//evil.test", "/evil.test"},
      {"\\evil.test", "/%5Cevil.test"},
      {"/a?b#c", "/a%3Fb%23c"},
      {std::string_view("/\0", 2), "/%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(redirectLocation(c.path, ""), c.want);
  }
}

TEST(RedirectLocation, EncodedPathDecodesBackToTheCleanPath) {
  // Every byte value in one segment: the client's next request must decode to it.
  std::string path = "/";
  // The slash is left out to keep a single segment, which leaves 255 bytes after the leading "/".
  for (int c = 0; c < 256; ++c)
    if (c != '/') path.push_back(static_cast<char>(c));
  std::string loc = redirectLocation(path, "");
  std::string decoded, query;
  ASSERT_TRUE(splitTarget(loc, decoded, query));
  EXPECT_EQ(decoded, path);
  EXPECT_EQ(query, "");
}

TEST(Router, NoMatchingPatternIsNotFound) {
  // No "/" pattern is registered, so nothing catches a path that the other pattern does not match.
  Router router;
  bool ran = false;
  router.handle("/only", [&](ResponseWriter&, const Request&) { ran = true; });
  Request r;
  r.path = "/other";
  ResponseWriter w;
  router.serve(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status(), 404);
}

TEST(Router, ReadsBodyFollowsTheRouteThatWouldRun) {
  Router router;
  auto none = [](ResponseWriter&, const Request&) {};
  router.handle("/", none, false);
  // Registered without the third argument, a route counts as reading the body, as the "/settings"
  // case expects.
  router.handle("/settings", none);
  router.handle("/settings/", none, true);
  struct Case {
    std::string_view path;
    bool want;
  } cases[] = {
      {"/", false}, {"/settings", true}, {"/settings/x", true}, {"/settingsx", false},
      {"/x/../settings", false},  // redirected, no handler runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(router.readsBody(c.path), c.want);
  }
}

}  // namespace
}  // namespace tarn
