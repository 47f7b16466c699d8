/*
 * Checks the escapers and filters that put untrusted text into HTML, URLs, JavaScript, JSON and
 * CSS. Most tests are tables of input and exact output run through one helper, which show the
 * choices each function makes. The last test takes another way: it sends hostile inputs through
 * several of the functions and checks what must hold for the output whatever the input was, such
 * as no raw delimiter and no broken escape.
 */
#include "render/escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace tarn {
namespace {

using namespace std::string_literals;

// Strings with a length, so that inputs written with the s suffix keep their NUL bytes.
struct Case {
  std::string in, want;
};

// The functions under test share one signature, so they can be passed by name; the name is passed
// again as text only to label a failure.
void runTable(const char* name, const std::function<std::string(std::string_view)>& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name) + " of \"" + c.in + "\"");
    EXPECT_EQ(f(c.in), c.want);
  }
}

// Existing references are escaped again, "&amp;" to "&amp;amp;", so text must go through once
// only. NUL becomes the three bytes of U+FFFD. That expected literal is split before "b" because
// the hex escape would otherwise take the letter as a further digit.
TEST(EscapeHtmlText, EscapesTheSixCharactersAndNul) {
  runTable("escapeHtmlText", escapeHtmlText,
           {
               {"", ""},
               {" ", " "},
               {"plain text", "plain text"},
               {"\"&'+<>", "&#34;&amp;&#39;&#43;&lt;&gt;"},
               {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
               {"&amp;", "&amp;amp;"},
               {"a\0b"s, "a\xEF\xBF\xBD" "b"},
               {"\xff<\xc3", "\xff&lt;\xc3"},  // invalid UTF-8 passes byte by byte
               {"t\tn\n=`", "t\tn\n=`"},
           });
}

// Without quotes, white space ends the value: an unescaped "x onmouseover=..." would start a
// second attribute. That is why white space, "=" and the backtick are escaped here but not in
// escapeHtmlText.
TEST(EscapeHtmlUnquotedAttr, AlsoEscapesWhatEndsAnUnquotedValue) {
  runTable("escapeHtmlUnquotedAttr", escapeHtmlUnquotedAttr,
           {
               {"", ""},
               {"word", "word"},
               {"a b", "a&#32;b"},
               {"x onmouseover=alert(1)", "x&#32;onmouseover&#61;alert(1)"},
               {"\t\n\f\r\v", "&#9;&#10;&#12;&#13;&#11;"},
               {"`>'\"", "&#96;&gt;&#39;&#34;"},
               {"\0"s, "\xEF\xBF\xBD"},
           });
}

// A colon ends a scheme only if no "/", "?" or "#" comes before it, so "/path/with:colon" is
// relative and passes. An empty scheme, as in ":", is refused.
TEST(UrlSchemeIsSafe, RefusesEverySchemeButHttpHttpsMailto) {
  struct SchemeCase {
    std::string url;
    bool safe;
  } cases[] = {
      {"", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", true},
      {"MailTo:someone@example.com", true},
      {"/path/with:colon", true},
      {"relative?x=a:b", true},
      {"#frag:x", true},
      {"no-colon-at-all", true},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"  JaVaScRiPt:alert(1)", false},
      {"\tjava\nscript:alert(1)", false},
      {"\x01javascript:alert(1)", false},
      {"java\0script:alert(1)"s, false},
      {"vbscript:msgbox", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://example.com/", false},
      {":", false},
      {"http :x", true},  // white space inside the scheme is dropped, as browsers drop it
      {"\xff:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url \"" + c.url + "\"");
    EXPECT_EQ(urlSchemeIsSafe(c.url), c.safe);
  }
}

// A percent sign with two hex digits after it is taken as an escape and kept, case included;
// another one becomes "%25". So "%41" stays while "%zz" turns into "%25zz", and a URL that is
// already encoded is not encoded twice.
TEST(NormalizeUrl, PercentEncodesWhatAUrlMayNotHold) {
  runTable("normalizeUrl", normalizeUrl,
           {
               {"", ""},
               {"http://example.com/a/b?c=d&e=f#g", "http://example.com/a/b?c=d&e=f#g"},
               {"a b", "a%20b"},
               {"<\">\\^`{|}", "%3C%22%3E%5C%5E%60%7B%7C%7D"},
               {"%41%4a%zz%4", "%41%4a%25zz%254"},
               {"%", "%25"},
               {"caf\xc3\xa9", "caf%C3%A9"},
               {"\xff\0"s, "%FF%00"},
               {"!$'()*+,;=@[]~", "!$'()*+,;=@[]~"},
           });
}

// An unsafe scheme replaces the whole URL by "#", with nothing of the input left; other URLs are
// encoded as by normalizeUrl.
TEST(FilterAndNormalizeUrl, ReplacesUnsafeSchemesByAnInertUrl) {
  runTable("filterAndNormalizeUrl", filterAndNormalizeUrl,
           {
               {"javascript:alert(1)", "#"},
               {" \x01JAVASCRIPT:alert(1)", "#"},
               {"http://example.com/a b", "http://example.com/a%20b"},
               {"/x?q=<b>", "/x?q=%3Cb%3E"},
               {"", ""},
           });
}

// Unlike normalizeUrl, this treats its input as raw data: "%41" becomes "%2541", and "&", "=" and
// "+" are encoded so that a value cannot add a parameter.
TEST(EscapeUrlQueryComponent, KeepsOnlyUnreservedCharacters) {
  runTable("escapeUrlQueryComponent", escapeUrlQueryComponent,
           {
               {"", ""},
               {"abc-._~XYZ09", "abc-._~XYZ09"},
               {"a b", "a%20b"},
               {"a&b=c+d", "a%26b%3Dc%2Bd"},
               {"javascript:alert(1)", "javascript%3Aalert%281%29"},
               {"%41", "%2541"},
               {"?#/", "%3F%23%2F"},
               {"\xc3\xa9\xff\0"s, "%C3%A9%FF%00"},
           });
}

// The result includes its own quotes, so an empty input gives two quote characters. U+2028 and
// U+2029 are escaped as whole three-byte sequences, and the cut one checks that the look ahead
// stops at the end of the input.
TEST(EscapeJsString, WritesAQuotedLiteralWithoutHtmlSpecials) {
  runTable("escapeJsString", escapeJsString,
           {
               {"", "\"\""},
               {"plain", "\"plain\""},
               {"</script>", "\"\\u003c/script\\u003e\""},
               {"'\"&`", "\"\\u0027\\u0022\\u0026\\u0060\""},
               {"a\\b", "\"a\\\\b\""},
               {"\n\r\t\0\x7f"s, "\"\\u000a\\u000d\\u0009\\u0000\\u007f\""},
               {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
               {"\xe2\x80", "\"\xe2\x80\""},  // a cut sequence stays as its bytes
               {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
           });
}

// These results go inside quotes or slashes that the caller's text already has, so none are added,
// and an empty input stays empty.
TEST(EscapeJsContent, StringAndRegexpContentCannotEndTheirLiteral) {
  runTable("escapeJsStringContent", escapeJsStringContent,
           {
               {"", ""},
               {"pre-alert(1)-post", "pre-alert(1)-post"},
               {"\"'`", "\\u0022\\u0027\\u0060"},
               {"a+b=c&<>", "a\\u002bb\\u003dc\\u0026\\u003c\\u003e"},
               {"\\", "\\\\"},
               {"\xe2\x80\xa8\n", "\\u2028\\u000a"},
           });
  runTable("escapeJsRegexpContent", escapeJsRegexpContent,
           {
               {"", ""},
               {"/-alert(1)-/", "\\/\\u002dalert\\(1\\)\\u002d\\/"},
               {"^$.*?[]{}|", "\\^\\$\\.\\*\\?\\[\\]\\{\\}\\|"},
               {"+\\\"", "\\u002b\\\\\\u0022"},
           });
  // The space after each hex escape belongs to it and ends it. Without it, a following letter such
  // as "a" would be read as one more hex digit.
  runTable("escapeCssStringContent", escapeCssStringContent,
           {
               {"", ""},
               {"Ab9\xc3\xa9", "Ab9\xc3\xa9"},
               {"\"' ", "\\22 \\27 \\20 "},
               {"\n</style>", "\\a \\3c \\2f style\\3e "},
           });
}

// The input may already hold escapes, so a backslash is judged together with the next character.
// In the second row the pair of backslashes is taken as one unit, which leaves "t" as a plain
// letter. Invalid UTF-8 becomes U+FFFD byte by byte here, while escapeJsString keeps such bytes.
TEST(EscapeJsonStringContent, EscapesOnlyWhatTheResultsEscapingLeaves) {
  runTable("escapeJsonStringContent", escapeJsonStringContent,
           {
               {"", ""},
               // The escapes the results already hold pass as they are: no backslash twice.
               {"a\\\\b\\t\\n\\r\\f\\b", "a\\\\b\\t\\n\\r\\f\\b"},
               {"\\\\t", "\\\\t"},
               // A backslash starting no such escape is the value's own.
               {"\\", "\\\\"},
               {"\\\"", "\\\\\\u0022"},
               {"\\u0041", "\\\\u0041"},
               {"\"C++\" <vector> & 'x'", "\\u0022C++\\u0022 \\u003cvector\\u003e \\u0026 \\u0027x\\u0027"},
               {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
               {"\x01\x1f\x7f"s, "\\u0001\\u001f\\u007f"},
               {"caf\xc3\xa9 \xff\xc3", "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd"},
           });
}

// One character outside the allowed set replaces the whole value, even the space in "red blue".
// The replacement consists of letters only, so it would pass the filter itself.
TEST(FilterCssValue, KeepsPlainWordsOnly) {
  runTable("filterCssValue", filterCssValue,
           {
               {"", ""},
               {"red", "red"},
               {"#ff00AA", "#ff00AA"},
               {"12.5%", "12.5%"},
               {"-webkit-box", "-webkit-box"},
               {"red;", "ZtarnZ"},
               {"red blue", "ZtarnZ"},
               {"expression(alert(1))", "ZtarnZ"},
               {"url(javascript:x)", "ZtarnZ"},
               {"</style>", "ZtarnZ"},
               {"a\0"s, "ZtarnZ"},
               {"\xc3\xa9", "ZtarnZ"},
           });
}

// Hostile inputs for the properties below: every byte, invalid UTF-8, NULs, and 100 KiB
// of random bytes.
std::vector<std::string> hostileInputs() {
  // The s suffix matters for the NUL entry: a plain literal would end there and give another empty
  // string.
  std::vector<std::string> v = {"", " ", "\0"s, "\xff\xfe\xc3", "\xe2\x80\xa8", "%", "%%4", "javascript:"};
  std::string all;
  // In ascending order "%" is followed by "&", so this input also holds a percent sign that starts
  // no escape.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  v.push_back(all);
  std::mt19937 rng(20240601);
  std::string big(100 * 1024, '\0');
  // The fixed seed above makes these bytes the same on each run, so a reported offset can be found
  // again.
  for (char& c : big) c = static_cast<char>(rng() & 0xFF);
  v.push_back(big);
  return v;
}

// Every "&" starts a reference; none of the bytes that could end a text, a value or an
// attribute stands raw.
void expectHtmlSafe(const std::string& out, std::string_view forbidden) {
  // An ASSERT in this helper leaves only the helper; the calling test goes on with its next check.
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(forbidden.find(out[i]), std::string_view::npos) << "raw byte " << int(static_cast<unsigned char>(out[i])) << " at " << i;
    if (out[i] == '&') {
      // The nearest semicolon is taken, so a raw "&" with ordinary text before some later ";"
      // yields an unknown reference and fails.
      size_t semi = out.find(';', i);
      ASSERT_NE(semi, std::string::npos);
      std::string ref = out.substr(i, semi - i + 1);
      // In a numeric reference the first character after the digits must be the last one, the
      // semicolon. For "&#34;" that is position 4 of 5 characters. The size check refuses "&#;",
      // which has no digit.
      bool known = ref == "&amp;" || ref == "&lt;" || ref == "&gt;" ||
                   (ref.size() > 3 && ref[1] == '#' && ref.find_first_not_of("0123456789", 2) == ref.size() - 1);
      ASSERT_TRUE(known) << ref;
    }
  }
}

TEST(EscapersProperty, NoHostileInputGetsThroughRaw) {
  for (const std::string& in : hostileInputs()) {
    SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");
    // The s suffix keeps the NUL at the end of the list, so a raw NUL in the output is caught as
    // well.
    expectHtmlSafe(escapeHtmlText(in), "<>\"'+\0"s);
    expectHtmlSafe(escapeHtmlUnquotedAttr(in), "<>\"'+=` \t\n\f\r\0"s);

    for (const std::string& url : {normalizeUrl(in), escapeUrlQueryComponent(in)}) {
      for (size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        ASSERT_TRUE(c > 0x20 && c < 0x7F && !std::strchr("<>\"\\^`{|}", c)) << "byte " << int(c);
        if (c == '%') {
          // The length is tested first, so a "%" near the end fails the check instead of reading
          // past the string.
          ASSERT_TRUE(i + 2 < url.size() && hexDigitValue(url[i + 1]) >= 0 && hexDigitValue(url[i + 2]) >= 0);
        }
      }
    }
    std::string q = escapeUrlQueryComponent(in);
    EXPECT_EQ(q.find_first_of(":/?#&=+;"), std::string::npos);
    std::string f = filterAndNormalizeUrl(in);
    // Encoding happens after the scheme was judged, so the finished URL is judged once more.
    EXPECT_TRUE(f == "#" || urlSchemeIsSafe(f));

    std::string js = escapeJsString(in);
    // Must stop the test here: with fewer than two characters, the size minus 2 below would wrap
    // around.
    ASSERT_GE(js.size(), 2u);
    EXPECT_EQ(js.front(), '"');
    EXPECT_EQ(js.back(), '"');
    std::string_view body(js.data() + 1, js.size() - 2);
    EXPECT_EQ(body.find_first_of("<>&'\"`\0"s), std::string_view::npos);
    EXPECT_EQ(body.find("\xe2\x80\xa8"), std::string_view::npos);
    for (size_t i = 0; i < body.size(); ++i) {
      auto c = static_cast<unsigned char>(body[i]);
      ASSERT_TRUE(c >= 0x20 && c != 0x7F);
      if (c == '\\') {
        ASSERT_LT(i + 1, body.size());
        // The second backslash of a pair is skipped, or it would be taken as the start of another
        // escape.
        if (body[i + 1] == '\\') {
          ++i;
        } else {
          ASSERT_EQ(body[i + 1], 'u');
          ASSERT_LT(i + 5, body.size());
          for (size_t k = i + 2; k < i + 6; ++k) ASSERT_TRUE(hexDigitValue(body[k]) >= 0);
          // With the loop's own step this moves past the six characters of the escape: one that
          // starts at 0 has its digits at 2 to 5, and reading goes on at 6.
          i += 5;
        }
      }
    }

    std::string css = filterCssValue(in);
    // There is no partly filtered result: the value comes back unchanged or is replaced as a
    // whole.
    EXPECT_TRUE(css == in || css == "ZtarnZ");
    EXPECT_EQ(css.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-#%."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tarn
