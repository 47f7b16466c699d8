/*
 * Follows a search query that names another site by a short code, from the raw text to the
 * redirect. findBang splits the query into a code and the remaining text, and bangTarget turns
 * that pair into an address, or an empty string for a code it does not know. The encoders are
 * tested alone, since the addresses depend on them. The last group runs searchredirect on a
 * response held in memory and looks at its status, Location and body.
 */
#include "pages/bangs.h"

#include <gtest/gtest.h>

#include <string>

#include "base/config.h"

namespace tarn {
namespace {

// The default base addresses; the test runs without TARN_BANG_* settings.
const std::string kG = "https://www.google.com";
const std::string kB = "https://www.bing.com";

// The table fixes where a code counts: at the start or the end of the query, set off by a space.
// "a !g b" and "AT&T" hold none, and a trailing space spoils "kittens !gi ". A code beside other
// text is lower-cased, while "!G" alone keeps its capital and so finds no target.
TEST(FindBang, QueriesAsReceived) {
  struct Case {
    // std::string rather than a C string, because the last row has a zero byte inside and is built
    // with an explicit length.
    std::string q;
    std::string redirect;
    std::string actualquery;
    std::string target;  // empty: no redirect
  } cases[] = {
      {"kittens !gi", "gi", "kittens", kG + "/search?tbm=isch&q=kittens"},
      {"!gi kittens", "gi", "kittens", kG + "/search?tbm=isch&q=kittens"},
      {"kittens &b", "b", "kittens", kB + "/search?q=kittens"},
      {"kittens !GI", "gi", "kittens", kG + "/search?tbm=isch&q=kittens"},
      {"!GI kittens", "gi", "kittens", kG + "/search?tbm=isch&q=kittens"},
      {"!g", "g", "", kG + "/search?q="},
      {"!G", "G", "", ""},
      {"kittens !zz", "zz", "kittens", ""},
      {"kittens !gi ", "", "", ""},
      {"a !g b", "", "", ""},
      {"kittens !b &g", "", "", ""},
      {"kittens &b !g", "g", "kittens &b", kG + "/search?q=kittens+%26b"},
      {"cats & dogs !g", "g", "cats & dogs", kG + "/search?q=cats+%26+dogs"},
      {"AT&T", "", "", ""},
      {"it's !g", "g", "it's", kG + "/search?q=it%27s"},
      {"!gm harbour street", "gm", "harbour street", kG + "/maps/search/harbour%20street"},
      {"a/b c !gm", "gm", "a/b c", kG + "/maps/search/a%2Fb%20c"},
      {"!bi  two spaces ", "bi", " two spaces ", kB + "/images/search?q=+two+spaces+"},
      {"x !gv", "gv", "x", kG + "/search?tbm=vid&q=x"},
      {"x !bv", "bv", "x", kB + "/videos/search?q=x"},
      {"x !bm", "bm", "x", kB + "/maps?q=x"},
      {"!g ", "g", "", kG + "/search?q="},
      {" !g", "g", "", kG + "/search?q="},
      {"!", "", "", ""},
      {"&", "", "", ""},
      {"", "", "", ""},
      {" ", "", "", ""},
      {"x !", "", "x", ""},
      {"kittens !ǴI", "ǵi", "kittens", ""},      // lower-cased by code point, still unknown
      {"kittens !\xff", "\xEF\xBF\xBD", "kittens", ""},  // an invalid byte reads as U+FFFD
      {std::string("!g\0x", 4), std::string("g\0x", 3), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    BangFound found = findBang(c.q);
    EXPECT_EQ(found.redirect, c.redirect);
    EXPECT_EQ(found.actualquery, c.actualquery);
    // bangTarget is given what findBang returned, so this column tests the two together.
    EXPECT_EQ(bangTarget(found), c.target);
  }
}

TEST(FindBang, LongQueryWithoutSpaceIsOneBang) {
  // 102401 bytes: the '!' and 102400 capitals. The expected code keeps the capitals, as for "!G".
  std::string q(100 * 1024 + 1, 'G');
  q[0] = '!';
  BangFound found = findBang(q);
  EXPECT_EQ(found.redirect, q.substr(1));
  EXPECT_EQ(bangTarget(found), "");
}

TEST(BangTarget, ComparesBytesExactly) {
  // Each entry is close to a known code but not equal to it. bangTarget does no trimming or case
  // folding, so findBang has to deliver the code in its final form.
  for (const char* r : {"G", "g ", " g", "gi\n", "gmx", ""}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(bangTarget({r, "x"}), "");
  }
}

TEST(Encoders, QueryValueAndPathSegment) {
  struct Case {
    // The two encodings differ in these rows only for a space: '+' in a query value, %20 in a path
    // segment.
    std::string in, value, segment;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {" ", "+", "%20"},
      {"a b/c", "a+b%2Fc", "a%20b%2Fc"},
      {"+&=?#%", "%2B%26%3D%3F%23%25", "%2B%26%3D%3F%23%25"},
      {"'\"<>", "%27%22%3C%3E", "%27%22%3C%3E"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF", "%C3%A9%FF"},
      {"!*:@", "%21%2A%3A%40", "%21%2A%3A%40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeQueryValue(c.in), c.value);
    EXPECT_EQ(encodePathSegment(c.in), c.segment);
  }
}

class SearchRedirect : public ::testing::Test {
 protected:
  // The query is passed on its own, so the method is all the request has to carry.
  ResponseWriter redirect(const std::string& method, std::string_view query) {
    Request r;
    r.method = method;
    ResponseWriter w;
    searchredirect(w, r, query);
    return w;
  }
};

TEST_F(SearchRedirect, GetCarriesTheNote) {
  ResponseWriter w = redirect("GET", "cats & dogs !g");
  const std::string target = kG + "/search?q=cats+%26+dogs";
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headerValue("Location"), target);
  // The note repeats the address as HTML, where '+' is written &#43;. The Location header keeps
  // the plain '+'.
  EXPECT_EQ(w.body(), "<a href=\"" + kG + "/search?q=cats&#43;%26&#43;dogs\">See Other</a>.\n");
}

TEST_F(SearchRedirect, OtherMethodsGetNoNote) {
  // The lower-case "get" shows that the method is compared with case: it gets the redirect but no
  // note.
  for (const char* method : {"HEAD", "POST", "get"}) {
    SCOPED_TRACE(method);
    ResponseWriter w = redirect(method, "!gi kittens");
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headerValue("Location"), kG + "/search?tbm=isch&q=kittens");
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.bodyStarted());
  }
}

// A bang's text is cut at the query's byte bound (never inside a UTF-8 sequence), so
// even a query of escapes makes an address that fits a header.
TEST_F(SearchRedirect, ALongQueryIsCutToTheQueryBound) {
  // The bound is 1024 bytes of text before encoding. In the second row the two-byte letter would
  // end at byte 1025, so it is dropped whole and 1023 letters remain. The third row shows the same
  // cut when the code comes last.
  struct Case {
    const char* name;
    std::string query;
    std::string sentOn;  // the text the target searches for, encoded
  } cases[] = {
      {"bytes of %FF", "!g " + std::string(22000, '\xff'), [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "%FF";
         return s;
       }()},
      {"a two-byte letter across the bound", "!g " + std::string(1023, 'a') + "\xc3\xa9", std::string(1023, 'a')},
      {"bang last", std::string(1500, 'b') + " !g", std::string(1024, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w = redirect("GET", c.query);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headerValue("Location"), kG + "/search?q=" + c.sentOn);
    // The first row is the longest: 1024 bytes at three characters each make 3072, plus 32 for the
    // address in front, 3104 in all.
    EXPECT_LE(w.headerValue("Location").size(), kMaxLocationBytes);
  }
}

TEST_F(SearchRedirect, UnknownBangWritesNothing) {
  for (const char* q : {"kittens !zz", "!G", "a !g b", "AT&T", "kittens !gi "}) {
    SCOPED_TRACE(q);
    ResponseWriter w = redirect("GET", q);
    // 200 with no headers and no body is the writer's untouched state, so the caller can still
    // render its own page.
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.headers().empty());
    EXPECT_FALSE(w.bodyStarted());
  }
}

// The page the search renders afterwards lands in the same body, after the note.
TEST_F(SearchRedirect, LaterPageFollowsTheNote) {
  ResponseWriter w = redirect("GET", "x !b");
  // The redirect has already set the status, so this later 200 must not replace the 303.
  w.writeHeader(200);
  w.write("<html>page</html>");
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.body(), "<a href=\"" + kB + "/search?q=x\">See Other</a>.\n<html>page</html>");
}

}  // namespace
}  // namespace tarn
