/*
 * Exercises the template engine from source text to finished page: parsing, rendering against a
 * record, escaping by context, loading from disk and caching. The syntax and escaping cases are
 * tables run through one helper, which parses a source string, renders it and hands back the
 * output with a flag for whether rendering reached its end. The file cases share a fixture that
 * gives each test a fresh scratch directory, and check what a response writer, the error log or
 * the cache shows when files are bad, replaced or rewritten. The last cases load the shipped page
 * templates with the records meant for them and look for expected fragments, or parse the result
 * as JSON.
 */
#include "render/templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/src.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pages/page_render.h"
#include "pages/template_cache.h"
#include "render/views.h"

namespace tarn {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Builds the one-field element that the lists in sample() are made of, so {{.A}} has a value
// inside their ranges.
TemplateRecord row(std::string a) { return {{{"A", TemplateValue::of(std::move(a))}}}; }

// The record most syntax cases render with.
TemplateRecord sample() {
  // Two levels of lists: the first element's Inner holds 1 and 2, the second's holds 3. Nested
  // ranges therefore print "(1,2);(3)", which shows that $last belongs to the innermost range
  // while inside it and to the outer one again afterwards.
  std::vector<TemplateRecord> nest;
  nest.push_back({{{"Inner", TemplateValue::of(std::vector<TemplateRecord>{row("1"), row("2")})}}});
  nest.push_back({{{"Inner", TemplateValue::of(std::vector<TemplateRecord>{row("3")})}}});
  return {{
      {"Name", TemplateValue::of("Ann"s)},
      {"Empty", TemplateValue::of(""s)},
      {"Yes", TemplateValue::of(true)},
      {"No", TemplateValue::of(false)},
      {"List", TemplateValue::of(std::vector<TemplateRecord>{row("x"), row("y"), row("z")})},
      {"None", TemplateValue::of(std::vector<TemplateRecord>{})},
      {"Nest", TemplateValue::of(std::move(nest))},
  }};
}

// Parses src (which must parse) and renders it; ok tells whether rendering went to the end.
std::string render(std::string_view src, const TemplateRecord& rec, bool* ok = nullptr) {
  std::string error;
  // A source that does not parse gives a null result and fills error. The helper returns a value,
  // so the fatal ASSERT macros cannot be used here; the failure is recorded with EXPECT, and the
  // early return below keeps the null pointer from being dereferenced.
  auto t = parseTemplate(src, error);
  EXPECT_TRUE(t) << error;
  if (!t) return "<parse error: " + error + ">";
  std::string out;
  // Output is returned even when rendering stopped early. A caller that cares about the difference
  // has to pass ok, since the text alone does not show it.
  bool done = renderParsed(*t, rec, out);
  if (ok) *ok = done;
  return out;
}

// The rows fix which values count as true: a non-empty string or list does, an empty one does not.
// A "-" just inside the braces eats all whitespace on that side, newlines included, so "a \n\t{{-
// .Name -}}\n b" gives "aAnnb". Stray "}}" and "{ {" in literal text pass through unchanged.
TEST(TemplateSyntax, EachFormRenders) {
  struct Case {
    const char* src;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{{.Name}}", "Ann"},
      {"{{ .Name }}", "Ann"},
      {"a{{.Yes}}b{{.No}}", "atruebfalse"},
      {"{{if .Yes}}y{{end}}", "y"},
      {"{{if .No}}y{{end}}", ""},
      {"{{if .No}}y{{else}}n{{end}}", "n"},
      {"{{if .Name}}t{{else}}f{{end}}", "t"},
      {"{{if .Empty}}t{{else}}f{{end}}", "f"},
      {"{{if .List}}t{{else}}f{{end}}", "t"},
      {"{{if .None}}t{{else}}f{{end}}", "f"},
      {"{{if not .No}}t{{end}}", "t"},
      {"{{if not .Name}}t{{else}}f{{end}}", "f"},
      {"{{if .Yes}}{{if not .Yes}}a{{else}}b{{end}}{{end}}", "b"},
      {"{{range .List}}[{{.A}}]{{end}}", "[x][y][z]"},
      {"{{range .None}}x{{end}}", ""},
      {"{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"{{range .List}}x{{else}}empty{{end}}", "xxx"},
      {"[{{range .List}}{{.A}}{{if not $last}},{{end}}{{end}}]", "[x,y,z]"},
      {"{{range .List}}{{if $first}}^{{end}}{{.A}}{{end}}", "^xyz"},
      {"{{range .List}}{{if $last}}{{.A}}{{end}}{{end}}", "z"},
      {"{{range .List}}{{if not $first}}-{{end}}{{.A}}{{end}}", "x-y-z"},
      {"{{range .Nest}}({{range .Inner}}{{.A}}{{if not $last}},{{end}}{{end}}){{if not $last}};{{end}}{{end}}",
       "(1,2);(3)"},
      {"a{{/* a comment */}}b", "ab"},
      {"a{{/* {{.Missing}} }} */}}b", "ab"},
      {"a\n{{/* multi\nline */}}\nb", "a\n\nb"},
      {"a \n\t{{- .Name -}}\n b", "aAnnb"},
      {"a {{- .Name}} b", "aAnn b"},
      {"a {{.Name -}} b", "a Annb"},
      {"a {{- /* gone */ -}} b", "ab"},
      {"<ul>\n  {{- range .List}}\n  <li>{{.A}}</li>\n  {{- end}}\n</ul>", "<ul>\n  <li>x</li>\n  <li>y</li>\n  <li>z</li>\n</ul>"},
      {"a}}b{ {c", "a}}b{ {c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("template: ") + c.src);
    // Starts out false because render() returns before setting it when the source does not parse,
    // so the check below then fails as well.
    bool ok = false;
    EXPECT_EQ(render(c.src, sample(), &ok), c.want);
    EXPECT_TRUE(ok);
  }
}

// A render that cannot go on returns false, leaves in out what it had written and explains itself
// in reason. With "{{range .List}}{{.A}}{{.Missing}}{{end}}" the first element writes "x", the
// missing field stops everything, and neither "y" nor "z" follows. A missing field stops an {{if}}
// too; it does not count as false.
TEST(TemplateSyntax, MissingFieldStopsAndKeepsOutput) {
  struct Case {
    const char* src;
    std::string want;
    std::string reason;
  } cases[] = {
      {"before {{.Missing}} after", "before ", "field .Missing is not in the record"},
      {"a{{if .Missing}}x{{else}}y{{end}}b", "a", "field .Missing is not in the record"},
      {"a{{range .Missing}}x{{end}}b", "a", "field .Missing is not in the record"},
      {"a{{range .Name}}x{{end}}b", "a", "field .Name is no list to range over"},
      {"a{{.List}}b", "a", "field .List is a list, which cannot be written"},
      {"{{range .List}}{{.A}}{{.Missing}}{{end}}", "x", "field .Missing is not in the record"},
      // Inside range the element is the record.
      {"{{range .List}}{{.Name}}{{end}}", "", "field .Name is not in the record"},
      {"<p title=\"{{.Name}}\">{{.Missing}}</p>", "<p title=\"Ann\">", "field .Missing is not in the record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("template: ") + c.src);
    std::string error, out, reason;
    auto t = parseTemplate(c.src, error);
    // Fatal, because the next line dereferences t.
    ASSERT_TRUE(t) << error;
    EXPECT_FALSE(renderParsed(*t, sample(), out, reason));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(reason, c.reason);
  }
}

// Each source must be refused at parse time, with no record involved. $first and $last are
// accepted only in the body of a range: its {{else}} part runs when there is no element, so they
// are refused there as well. A block may not change the surrounding HTML context: after "{{range
// .L}}<b {{end}}" the text would be inside a tag or outside it depending on the list, and no
// single escaping would fit what follows.
TEST(TemplateSyntax, ParseErrors) {
  const char* cases[] = {
      "{{.Name",
      "{{.Name}",
      "a {{/* never closed",
      "{{/* comment */ .Name}}",
      "{{}}",
      "{{ }}",
      "{{-}}",
      "{{foo}}",
      "{{.}}",
      "{{Name}}",
      "{{.1a}}",
      "{{.Na-me}}",
      "{{$first}}",
      "{{if}}{{end}}",
      "{{if .A .B}}{{end}}",
      "{{if not}}{{end}}",
      "{{if .A}}",
      "{{if .A}}{{else}}",
      "{{if .A}}{{else}}{{else}}{{end}}",
      "{{end}}",
      "{{else}}",
      "{{range}}{{end}}",
      "{{range .A}}",
      "{{range .A}}{{end}}{{end}}",
      "{{range .A .B}}{{end}}",
      "{{with .A}}{{end}}",
      "{{else if .A}}",
      "{{if $first}}{{end}}",
      "{{range .L}}{{end}}{{if $last}}{{end}}",
      "{{range .L}}{{else}}{{if $first}}{{end}}{{end}}",
      // Values where no escaping is safe.
      "<{{.A}}>",
      "<a{{.A}}>",
      "<a {{.A}}>",
      "<a b{{.A}}>",
      "<a b {{.A}}>",
      "</{{.A}}>",
      "<!DOCTYPE {{.A}}>",
      "<a{{if .A}} b{{end}}>",
      // Branches that end in different contexts.
      "{{if .A}}<a href=\"{{end}}x",
      "<a href=\"{{if .A}}\"{{end}}>",
      "{{if .A}}<script>{{end}}",
      "{{if .A}}<!--{{end}}-->",
      "{{range .L}}<b {{end}}",
      "{{range .L}}<a title=\"{{end}}\">",
      "{{range .L}}x{{else}}<i {{end}}",
      // An attribute whose name depends on a branch cannot take a value.
      "<a {{if .X}}href{{else}}title{{end}}=\"{{.V}}\">",
      "<a on{{if .X}}click{{end}}=\"{{.V}}\">",
  };
  for (const char* src : cases) {
    SCOPED_TRACE(std::string("template: ") + src);
    std::string error;
    // Refusal has two halves that callers rely on together: a null result and a non-empty message.
    EXPECT_EQ(parseTemplate(src, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

TEST(TemplateSyntax, ParseErrorNamesTheLine) {
  std::string error;
  EXPECT_EQ(parseTemplate("a\nb\n\n{{bogus}}", error), nullptr);
  EXPECT_NE(error.find("line 4"), std::string::npos) << error;
}

// The 5000 blocks are balanced and use a valid condition, so depth is the only ground for refusing
// them. The limit has to lie somewhere from 50 to 4999 levels for both halves of the test to hold.
TEST(TemplateSyntax, DeepNestingIsRefusedNotOverflowed) {
  std::string src;
  for (int i = 0; i < 5000; ++i) src += "{{if .Yes}}";
  for (int i = 0; i < 5000; ++i) src += "{{end}}";
  std::string error;
  EXPECT_EQ(parseTemplate(src, error), nullptr);
  EXPECT_FALSE(error.empty());

  // The counterpart: 50 levels are still accepted and render through to the innermost text.
  std::string shallow;
  for (int i = 0; i < 50; ++i) shallow += "{{if .Yes}}";
  shallow += "deep";
  for (int i = 0; i < 50; ++i) shallow += "{{end}}";
  EXPECT_EQ(render(shallow, sample()), "deep");
}

TEST(TemplateSyntax, HostileSourceIsTotal) {
  // Arbitrary bytes never crash the parser; what parses renders.
  std::string junk;
  // The bytes come from a formula rather than a random source, so a failure repeats on the next
  // run. 7919 is odd, so the product runs through all 256 byte values, and i / 13 keeps the
  // sequence from simply repeating every 256 bytes. The largest product, about 811 million, still
  // fits in a 32-bit int.
  for (int i = 0; i < 100 * 1024; ++i) junk.push_back(static_cast<char>((i * 7919 + i / 13) & 0xFF));
  // The s suffix matters for "\0{{\0}}": as a plain C string it would end at its first byte and
  // test nothing but empty input.
  for (const std::string& src : {junk, "\0{{\0}}"s, "{"s, "{{"s, "<"s, "<!--"s, "<script>"s, "\xff{{.Name}}\xfe"s}) {
    std::string error, out;
    auto t = parseTemplate(src, error);
    // Whether rendering reaches its end is left open here, since the source may name fields the
    // sample lacks. A refused source must still come with a message.
    if (t) (void)renderParsed(*t, sample(), out);
    else EXPECT_FALSE(error.empty());
  }
}

// The same value is written differently depending on where it lands. For URLs the text already
// written counts too: "java" followed by the value "script:alert(1)" would form a scheme, so the
// value is replaced by "#" and the result is "java#". A "?" counts even if a value brought it:
// after V = "/s?a=1", the "&" in W = "b&c" is written as %26. That state ends with the attribute,
// so a later value in the text keeps its "?" as it is.
TEST(TemplateEscaping, EachContextEscapesHostileValues) {
  struct Case {
    const char* src;
    // std::string rather than const char*, so that a value can hold a NUL byte, as "a\0b" does.
    std::string v, w;
    std::string want;
  } cases[] = {
      // Text, RCDATA and quoted attributes.
      {"<p>{{.V}}</p>", "<script>alert('x')</script>&\"+", "", "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;&#43;</p>"},
      {"{{.V}}", "a\0b"s, "", "a\xEF\xBF\xBD" "b"},
      {"{{.V}}", "\xff<\xc3", "", "\xff&lt;\xc3"},
      {"<title>{{.V}}</title>", "</title><script>x", "", "<title>&lt;/title&gt;&lt;script&gt;x</title>"},
      {"<textarea>{{.V}}</textarea>", "</textarea><b>", "", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"<input value=\"{{.V}}\">", "\" autofocus onfocus=\"alert(1)", "", "<input value=\"&#34; autofocus onfocus=&#34;alert(1)\">"},
      {"<input value='{{.V}}'>", "' onfocus='x", "", "<input value='&#39; onfocus=&#39;x'>"},
      {"\"title\": \"{{.V}}\"", "a\"b\\\\c", "", "\"title\": \"a&#34;b\\\\c\""},
      // Unquoted attributes: the value cannot end the attribute, nor be empty.
      {"<input value={{.V}}>", "a onfocus=alert(1)", "", "<input value=a&#32;onfocus&#61;alert(1)>"},
      {"<input value={{.V}}>", "x>`\t", "", "<input value=x&gt;&#96;&#9;>"},
      {"<input value={{.V}} name=q>", "", "", "<input value=ZtarnZ name=q>"},
      {"<input value= {{.V}}>", "ok", "", "<input value= ok>"},
      // URL attributes: scheme filter at the start, then normalised and entity-escaped.
      {"<a href=\"{{.V}}\">", "javascript:alert(1)", "", "<a href=\"#\">"},
      {"<a href=\"{{.V}}\">", "  JaVaScRiPt:alert(1)", "", "<a href=\"#\">"},
      {"<a href=\"{{.V}}\">", "\tjava\nscript:alert(1)", "", "<a href=\"#\">"},
      {"<a href=\"{{.V}}\">", "\x01javascript:alert(1)", "", "<a href=\"#\">"},
      {"<a href=\"{{.V}}\">", "data:text/html,<script>", "", "<a href=\"#\">"},
      {"<A HREF=\"{{.V}}\">", "vbscript:x", "", "<A HREF=\"#\">"},
      {"<a href=\"{{.V}}\">", "http://example.com/a b?x=<1>&y='2'", "",
       "<a href=\"http://example.com/a%20b?x=%3C1%3E&amp;y=&#39;2&#39;\">"},
      {"<a href=\"{{.V}}\">", "MAILTO:a@example.com", "", "<a href=\"MAILTO:a@example.com\">"},
      {"<a href=\"{{.V}}\">", "/path/to:x?%41%zz", "", "<a href=\"/path/to:x?%41%25zz\">"},
      {"<a href={{.V}}>", "javascript:alert(1)", "", "<a href=#>"},
      {"<a href={{.V}}>", "http://a/b c", "", "<a href=http://a/b%20c>"},
      {"<img src=\"{{.V}}\" alt=\"\">", "javascript:alert(1)", "", "<img src=\"#\" alt=\"\">"},
      {"<form action='{{.V}}'>", "javascript:x", "", "<form action='#'>"},
      {"<div data-src=\"{{.V}}\">", "javascript:x", "", "<div data-src=\"#\">"},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.V}}\">", "javascript:alert(1)", "", "<meta http-equiv=\"refresh\" content=\"0; url=#\">"},
      {"<a title=\"x\" href=\"{{.V}}\">", "javascript:x", "", "<a title=\"x\" href=\"#\">"},
      {"<a href=\"/\" title=\"{{.V}}\">", "javascript:x", "", "<a href=\"/\" title=\"javascript:x\">"},
      // A value behind literal text is not at the start: no scheme can form there.
      {"<a href=\"/x/{{.V}}\">", "javascript:alert(1)", "", "<a href=\"/x/javascript:alert(1)\">"},
      {"<a href=\"java{{.V}}\">", "script:alert(1)", "", "<a href=\"java#\">"},
      {"<a href=\"{{.V}}{{.W}}\">", "java", "script:alert(1)", "<a href=\"java#\">"},
      // After "?" (in the literal text or put by a value) a value is a query component.
      {"<a href=\"/?q={{.V}}&p={{.W}}\">", "a&b=c d+\xc3\xa9", "2", "<a href=\"/?q=a%26b%3Dc%20d%2B%C3%A9&p=2\">"},
      {"<a href=\"/?q={{.V}}\">", "javascript:alert(1)", "", "<a href=\"/?q=javascript%3Aalert%281%29\">"},
      {"<a href=\"/page#{{.V}}\">", "x y", "", "<a href=\"/page#x%20y\">"},
      {"<a href=\"{{.V}}&x={{.W}}\">", "/s?a=1", "b&c", "<a href=\"/s?a=1&x=b%26c\">"},
      {"<a href=\"{{.V}}\">{{.W}}</a>", "/?q=1", "a?b", "<a href=\"/?q=1\">a?b</a>"},
      // Script and event handlers: a quoted JS string.
      {"<script>var x = {{.V}};</script>", "</script><b>'\"&\\\n\xe2\x80\xa8", "",
       "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\\u0027\\u0022\\u0026\\\\\\u000a\\u2028\";</script>"},
      {"<SCRIPT type=\"text/javascript\">f({{.V}})</SCRIPT>{{.W}}", "a", "<b>", "<SCRIPT type=\"text/javascript\">f(\"a\")</SCRIPT>&lt;b&gt;"},
      {"<button onclick=\"f({{.V}})\">", "\");alert(1)//", "", "<button onclick=\"f(&#34;\\u0022);alert(1)//&#34;)\">"},
      {"<b onmouseover=f({{.V}})>", "a b", "", "<b onmouseover=f(&#34;a&#32;b&#34;)>"},
      // Style: plain words only.
      {"<style>p { color: {{.V}}; }</style>", "#ff0000", "", "<style>p { color: #ff0000; }</style>"},
      {"<style>p { color: {{.V}}; }</style>", "red} body{background:url(javascript:x)", "", "<style>p { color: ZtarnZ; }</style>"},
      {"<style>p { color: {{.V}}; }</style>", "</style><script>", "", "<style>p { color: ZtarnZ; }</style>"},
      {"<p style=\"color: {{.V}}\">", "red; background: url(x)", "", "<p style=\"color: ZtarnZ\">"},
      {"<p style=\"width: {{.V}}\">", "50%", "", "<p style=\"width: 50%\">"},
      // HTML comments of the template are not written, values in them neither.
      {"a<!-- secret {{.V}} -->b", "x", "", "ab"},
      {"a<!---->b<!-->c<!--->d", "", "", "abcd"},
      // Script reads "<!--" as the start of a line comment: left out like its other comments.
      {"<script>a<!-- b --></script>", "", "", "<script>a</script>"},
      {"<title><!-- t --></title>", "", "", "<title><!-- t --></title>"},
      // An attribute opened in one branch only is closed without a value.
      {"<input type=\"checkbox\" {{if .B}}checked{{end}} value=\"{{.V}}\">", "\"x", "",
       "<input type=\"checkbox\" checked value=\"&#34;x\">"},
      {"{{range .L}}<a href=\"{{.U}}\">{{.V}}</a>{{end}}", "", "", "<a href=\"#\"></a><a href=\"/ok?a=%20\"></a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("template: ") + c.src + "  V: " + c.v + "  W: " + c.w);
    // Elements for the row that ranges over L. The first U has a scheme that is filtered to "#";
    // the second has its trailing space written as %20, because it comes after the "?". They carry
    // their own V because inside a range the element is the record, and the outer V cannot be
    // reached. The list is rebuilt for each case since it is moved into the record below.
    std::vector<TemplateRecord> links = {
        {{{"U", TemplateValue::of("javascript:x"s)}, {"V", TemplateValue::of(""s)}}},
        {{{"U", TemplateValue::of("/ok?a= "s)}, {"V", TemplateValue::of(""s)}}},
    };
    // One record serves all rows: it holds every field that any of them names at the top level, so
    // no row can stop early for want of one. B is always true, which makes the "checked" branch
    // the one that is taken.
    TemplateRecord rec{{{"V", TemplateValue::of(c.v)},
                        {"W", TemplateValue::of(c.w)},
                        {"B", TemplateValue::of(true)},
                        {"L", TemplateValue::of(std::move(links))}}};
    bool ok = false;
    EXPECT_EQ(render(c.src, rec, &ok), c.want);
    EXPECT_TRUE(ok);
  }
}

// Marks are half-open byte ranges: {2, 5} in "a cat sat" covers "cat". Order does not matter, and
// ranges that overlap or touch merge: {0, 2}, {1, 3} and {3, 4} become one mark over "abcd". An
// end past the text is cut back, so {2, 99} on "abc" marks "c", while empty ranges and those
// wholly outside vanish. In "x\xc3\xa9y" the range {2, 3} starts on the second byte of a character
// and is widened to {1, 3}.
TEST(TemplateMarked, OnlyMarkIsMarkupAndOnlyInHtmlText) {
  struct Case {
    const char* what;
    const char* src;
    std::string text;
    // Offsets count bytes of the raw text, before escaping. In the hostile text, {9, 10} is the
    // single "&", which comes out as "<mark>&amp;</mark>".
    std::vector<MarkRange> marks;
    std::string want;
  } cases[] = {
      {"one word", "<p>{{.V}}</p>", "a cat sat", {{2, 5}}, "<p>a <mark>cat</mark> sat</p>"},
      {"no marks", "<p>{{.V}}</p>", "a<b>", {}, "<p>a&lt;b&gt;</p>"},
      {"unsorted, overlapping, touching", "{{.V}}", "abcdefgh", {{5, 7}, {0, 2}, {1, 3}, {3, 4}},
       "<mark>abcd</mark>e<mark>fg</mark>h"},
      {"out of range and empty ranges", "{{.V}}", "abc", {{2, 99}, {1, 1}, {50, 60}}, "ab<mark>c</mark>"},
      // Each piece is escaped on its own: a mark never lands inside a reference.
      {"hostile text", "{{.V}}", "<b>x</b> & \"y\"", {{3, 4}, {9, 10}, {12, 13}},
       "&lt;b&gt;<mark>x</mark>&lt;/b&gt; <mark>&amp;</mark> &#34;<mark>y</mark>&#34;"},
      {"mark around an ampersand's neighbours", "{{.V}}", "a&b", {{0, 1}, {2, 3}}, "<mark>a</mark>&amp;<mark>b</mark>"},
      // A range that splits a code point takes in the whole code point.
      {"inside a two-byte character", "{{.V}}", "x\xc3\xa9y", {{2, 3}}, "x<mark>\xc3\xa9</mark>y"},
      {"end inside a four-byte character", "{{.V}}", "\xf0\x9f\x98\x80z", {{0, 2}}, "<mark>\xf0\x9f\x98\x80</mark>z"},
      {"begin inside a three-byte character", "{{.V}}", "a\xe2\x9c\x93" "b", {{3, 5}}, "a<mark>\xe2\x9c\x93" "b</mark>"},
      {"invalid bytes stay whole", "{{.V}}", "\xff\xc3<", {{1, 2}}, "\xff<mark>\xc3</mark>&lt;"},
      // Elsewhere the marked value is its plain text, escaped for its place.
      {"title is RCDATA", "<title>{{.V}}</title>", "a cat", {{2, 5}}, "<title>a cat</title>"},
      {"quoted attribute", "<input value=\"{{.V}}\">", "a \"cat\"", {{3, 6}}, "<input value=\"a &#34;cat&#34;\">"},
      {"unquoted attribute", "<input value={{.V}}>", "a cat", {{2, 5}}, "<input value=a&#32;cat>"},
      {"URL query", "<a href=\"/?q={{.V}}\">", "a cat", {{2, 5}}, "<a href=\"/?q=a%20cat\">"},
      {"script", "<script>var v = {{.V}};</script>", "a<cat", {{2, 5}}, "<script>var v = \"a\\u003ccat\";</script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same marked value goes into every context; the position in the template decides whether
    // the marks show or just the text does.
    TemplateRecord rec{{{"V", TemplateValue::marked(c.text, c.marks)}}};
    bool ok = false;
    EXPECT_EQ(render(c.src, rec, &ok), c.want);
    EXPECT_TRUE(ok);
  }
  // Empty text is false in {{if}} and writes nothing, even with a range attached: {0, 3} lies
  // wholly past its end, so not even an empty mark is left.
  TemplateRecord empty{{{"V", TemplateValue::marked("", {{0, 3}})}}};
  EXPECT_EQ(render("{{if .V}}t{{else}}f{{end}}[{{.V}}]", empty), "f[]");
}

// A scratch directory, removed with everything in it.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarn-templates-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with dir_
    // unset.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so the content is flushed and the file closed before the path is
    // returned. Writing to an existing name truncates that same file in place, unlike the renames
    // in the cache tests, which put a different file at the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(TemplateFiles, UnreadableOrMalformedFileEndsTheRequestWithoutAPage) {
  std::string big = (dir_ / "big.html").string();
  { std::ofstream(big) << "x"; }
  // One byte over the limit. FileOfExactlyTheBoundIsRead covers the other side, so the two
  // together fix the limit as inclusive.
  fs::resize_file(big, kMaxTemplateBytes + 1);  // sparse
  std::string fifo = (dir_ / "fifo.html").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", (dir_ / "absent.html").string()},
      {"directory", dir_.string()},
      {"oversized", big},
      {"fifo", fifo},  // must not block waiting for a writer
      {"malformed", write("bad.html", "<p>{{.Error</p>")},
      {"unknown action", write("bad2.html", "<p>{{template \"x\"}}</p>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseWriter w;
    // Set beforehand so that the check for empty headers below shows that a failure discards
    // headers already set.
    w.setHeader("X-Test", "1");
    // Capture has to start before the call and be collected after it, once per case, so that the
    // line count applies to this file alone.
    testing::internal::CaptureStderr();
    renderTemplate(w, c.path, toRecord(errorReport{"e"}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "");
    EXPECT_TRUE(w.headers().empty());
    // One dated line naming the file.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The path is different in each case, so finding it ties the log line to the file that caused
    // it.
    EXPECT_NE(log.find(c.path), std::string::npos) << log;
    // In a date such as 2001/02/03 the characters at 4 and 7 are the slashes. The size check comes
    // first because substr throws when its start lies past the end; a log that is too short gives
    // "" and fails the comparison instead.
    EXPECT_EQ(log.size() > 20 ? log.substr(4, 1) + log.substr(7, 1) : "", "//") << log;
  }
}

// The writer is marked as failed here too, but body text written before the failure stays, whereas
// the test above starts with an empty body and ends with one.
TEST_F(TemplateFiles, FailureAfterOutputKeepsWhatWasWritten) {
  ResponseWriter w;
  w.write("already");
  testing::internal::CaptureStderr();
  renderTemplate(w, (dir_ / "absent.html").string(), TemplateRecord{});
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.body(), "already");
}

TEST_F(TemplateFiles, ValidFileRendersIntoTheWriter) {
  ResponseWriter w;
  renderTemplate(w, write("ok.html", "<p>{{.Error}}</p>"), toRecord(errorReport{"a<b"}));
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<p>a&lt;b</p>");
}

TEST_F(TemplateFiles, FileOfExactlyTheBoundIsRead) {
  std::string path = write("edge.html", "{{.Error}}");
  // Grows the file to the limit itself, which must still be accepted.
  fs::resize_file(path, kMaxTemplateBytes);  // the rest are NUL bytes: literal text
  ResponseWriter w;
  renderTemplate(w, path, toRecord(errorReport{"E"}));
  EXPECT_FALSE(w.failed());
  // The 10 characters of "{{.Error}}" are replaced by the single "E", so the page is 9 bytes
  // shorter than the file. The check is fatal so that the first byte is not read from an empty
  // body.
  ASSERT_EQ(w.body().size(), kMaxTemplateBytes - std::string("{{.Error}}").size() + 1);
  EXPECT_EQ(w.body()[0], 'E');
}

// The page goes out as far as it got; one dated line names the template and the field.
TEST_F(TemplateFiles, RenderStoppingEarlyKeepsOutputAndLogsOneLine) {
  ResponseWriter w;
  const std::string path = write("stop.html", "<p>{{.Error}}</p>{{.Missing}}<p>after</p>");
  testing::internal::CaptureStderr();
  renderTemplate(w, path, toRecord(errorReport{"x"}));
  const std::string log = testing::internal::GetCapturedStderr();
  // Unlike a file that cannot be loaded, a render that stops midway does not mark the writer as
  // failed: the status stays 200 and the body ends just before the missing field.
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<p>x</p>");
  // regex_match has to cover the whole log, and [^\n]* cannot cross a line end, so this also
  // proves that there is exactly one line.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << log;
  EXPECT_NE(log.find("template " + path), std::string::npos) << log;
  EXPECT_NE(log.find("field .Missing is not in the record"), std::string::npos) << log;

  // A render that goes to the end logs nothing.
  ResponseWriter whole;
  testing::internal::CaptureStderr();
  renderTemplate(whole, write("whole.html", "<p>{{.Error}}</p>"), toRecord(errorReport{"x"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What a cache hands out for path, rendered with an empty record; "<failed>" when refused.
std::string viaCache(TemplateCache& cache, const std::string& path) {
  std::string error, out;
  auto t = cache.get(path, error);
  // The marker differs from every content the cache tests write, so a refusal cannot be mistaken
  // for a page. Those files hold only literal text, which is why an empty record is enough below.
  if (!t) return "<failed>";
  (void)renderParsed(*t, TemplateRecord{}, out);
  return out;
}

// Sets the modification time of path to the given nanosecond of one fixed second.
void stampNs(const std::string& path, long ns) {
  // utimensat takes two times, access first and modification second; both are set to the same
  // instant. With the second held fixed, ns alone tells two stamps apart.
  timespec times[2] = {{1'600'000'000, ns}, {1'600'000'000, ns}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(TemplateFiles, CacheParsesOnceAndSeesEveryChange) {
  // No settling time: only the file's version decides.
  TemplateCache cache(64, std::chrono::nanoseconds(0));
  std::string path = write("page.html", "one");
  // Gives the file a known time, so that the next version can differ from it by a single
  // nanosecond.
  stampNs(path, 1);
  EXPECT_EQ(viaCache(cache, path), "one");
  EXPECT_EQ(viaCache(cache, path), "one");
  // Two uses and one load: the second was served from the cache.
  EXPECT_EQ(cache.loads(), 1u);
  // Same size, same second, one nanosecond later.
  write("page.html", "two");
  // "one" and "two" are both three bytes long, so the size cannot give the change away; the stamp
  // moves from nanosecond 1 to 2.
  stampNs(path, 2);
  EXPECT_EQ(viaCache(cache, path), "two");
  // Replaced by another file.
  std::string other = write("other.html", "three");
  // rename puts a different file at the same path, with its own size and time, without writing to
  // the old one.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(viaCache(cache, path), "three");
  // One load for each content seen, "one", "two" and "three", over four uses.
  EXPECT_EQ(cache.loads(), 3u);
}

TEST_F(TemplateFiles, RecentlyChangedFileIsReadOnEveryUse) {
  // Two same-size writes inside one clock tick leave one version: with the default
  // settling time the second write is still seen.
  TemplateCache cache(64);
  // The time is deliberately not stamped: the file must count as just changed, which is what keeps
  // the cache from relying on its version.
  std::string path = write("page.html", "one");
  EXPECT_EQ(viaCache(cache, path), "one");
  write("page.html", "two");
  EXPECT_EQ(viaCache(cache, path), "two");
  // As many loads as uses, so the second page came from the file and not from a lucky match.
  EXPECT_EQ(cache.loads(), 2u);
}

TEST_F(TemplateFiles, CachedFileThatTurnsBadIsRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(const std::string& path);
  } cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }},
      {"fifo", [](const std::string& p) { fs::remove(p), (void)::mkfifo(p.c_str(), 0600); }},
      {"directory", [](const std::string& p) { fs::remove(p), fs::create_directory(p); }},
      {"oversized", [](const std::string& p) { fs::resize_file(p, 65); }},
      {"unparsable", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "{{.A"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first argument is the size limit in bytes. The "oversized" case grows the file to 65,
    // one more than is allowed here. Each case gets its own cache and its own file name, so none
    // sees what another left behind.
    TemplateCache cache(64, std::chrono::nanoseconds(0));
    std::string path = write(std::string(c.what) + ".html", "fine");
    stampNs(path, 1);
    // The good version has to be in the cache first; otherwise the refusals below would show
    // nothing about a cached entry going bad.
    ASSERT_EQ(viaCache(cache, path), "fine");
    c.spoil(path);
    EXPECT_EQ(viaCache(cache, path), "<failed>");
    // Asked a second time, because a failed reload must not let the earlier good template come
    // back on the next use.
    EXPECT_EQ(viaCache(cache, path), "<failed>");
  }
}

TEST_F(TemplateFiles, ManyThreadsRenderWhileTheFileIsReplaced) {
  // Each of its own size, so that a recycled inode cannot pass one for another.
  const std::vector<std::string> versions = {"first", "second", "third one", "fourth page"};
  std::string path = write("live.html", versions[0]);
  TemplateCache cache(64, std::chrono::nanoseconds(0));
  std::atomic<bool> done{false};
  std::atomic<int> foreign{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string page = viaCache(cache, path);
        // Counts every page that is not one whole version. A mixture of two versions counts, and
        // so does "<failed>", so readers must not meet a moment when the file seems to be gone.
        if (std::find(versions.begin(), versions.end(), page) == versions.end()) ++foreign;
      }
    });
  for (int i = 1; i <= 400; ++i) {
    // The new content is written in full under another name and then renamed over the live path.
    // rename replaces its target atomically, so a reader opens either the old file or the complete
    // new one.
    std::string next = write("next.html", versions[i % versions.size()]);
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  }
  // Readers check the flag only between pages, so each finishes the one it is on before it can be
  // joined. The counter is final only after all the joins.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(foreign.load(), 0);
  // 400 % 4 is 0, so the last file put in place holds "first". After the final rename the cache
  // has to serve that and not an older version.
  EXPECT_EQ(viaCache(cache, path), versions[400 % versions.size()]);
}

// The page templates shipped in coreassets/, found from this source file.
fs::path assets() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "coreassets"; }

std::string renderAsset(const std::string& name, const TemplateRecord& rec) {
  // assets() climbs three levels from tests/unit/templates_test.cpp: to tests/unit, to tests and
  // to the root, where coreassets lies.
  std::ifstream in(assets() / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  // The extension picks the escaping rules: "json/results.json" is parsed as JSON, while
  // "json/json.html" is an HTML page in spite of its directory.
  auto t = parseTemplate(src, error, name.ends_with(".json") ? TemplateMode::Json : TemplateMode::Html);
  EXPECT_TRUE(t) << name << ": " << error;
  if (!t) return {};
  std::string out;
  // Rendering must reach the end, which means that the record made by toRecord has every field the
  // template comes to on that path.
  EXPECT_TRUE(renderParsed(*t, rec, out)) << name;
  return out;
}

bool has(const std::string& page, std::string_view part) { return page.find(part) != std::string::npos; }

// Makes n results with markup characters in the query, titles and descriptions. Only row 0 has a
// javascript: address, so one page shows both a filtered link ("#") and ordinary ones. PrevPage,
// PastEnd and the snippet marks are left for the caller to set.
PageData hostileResults(size_t n, bool findMore) {
  PageData p;
  p.Query = "a&b \"c\" <d>";
  p.Page = "3";
  p.FindMore = p.NextPage = findMore;
  for (size_t i = 0; i < n; ++i) {
    MySQLResults row;
    row.Id = std::to_string(i);
    row.Url = i == 0 ? "javascript:alert(1)" : "http://example.com/" + std::to_string(i);
    row.Title = "<b>T" + std::to_string(i);
    row.Description = "D'" + std::to_string(i);
    row.Body = row.Snippet = "body & more";
    p.DBResults.push_back(std::move(row));
  }
  return p;
}

TEST(Assets, EveryTemplateParsesAndRendersWithItsRecord) {
  // A page beyond the last one: no rows, and LastPage "2" turns up in the expected link back,
  // "&p=2".
  PageData pastTheEnd = hostileResults(0, false);
  pastTheEnd.PastEnd = true;
  pastTheEnd.LastPage = "2";
  // A page in the middle, with links both ways. The expected "next" link carries Page, which is
  // "3", and the "prev" link carries PrevPage, which is "1".
  PageData secondPage = hostileResults(3, true);
  secondPage.Range = "Results 13–15";
  secondPage.Start = "13";
  secondPage.PrevPage = "1";
  // Byte 5 of "body & more" is the "&", so the expected snippet has the mark around the escaped
  // character. Only row 1 is marked.
  secondPage.DBResults[1].SnippetMarks = {{5, 6}};
  struct Case {
    const char* file;
    TemplateRecord rec;
    // Fragments that must occur somewhere in the page; their order and what lies between them are
    // not checked.
    std::vector<std::string> parts;
  } cases[] = {
      {"form.html", toRecord(indexPage{}), {"<form action=\"/\" method=\"get\"", "name=\"q\"", "href=\"/settings\"", "href=\"/surprise\"", "<label for=\"q\""}},
      {"json/json.html", toRecord(indexPage{}), {"/json?q="}},
      {"help.html", toRecord(indexPage{}), {"<form action=\"/\" method=\"get\"", "<h2 id=\"bangs\">", "href=\"/settings\""}},
      {"error.html", toRecord(errorReport{"db <down> & out"}), {"db &lt;down&gt; &amp; out"}},
      {"surprise.html", toRecord(surpriseURL{"http://example.com/a b"}), {"<a href=\"http://example.com/a%20b\">Take me there</a>"}},
      {"surprise.html", toRecord(surpriseURL{"javascript:alert(1)"}), {"<a href=\"#\">Take me there</a>"}},
      {"surprise.html", toRecord(surpriseURL{""}), {"no page to offer"}},
      {"settings/settings.html", toRecord(settingsPage{true, false}),
       {"action=\"/settings\" method=\"post\"", "name=\"worksafe\" checked>", "name=\"filterHTTPS\" >", "<label for=\"worksafe\"", "<label for=\"filterHTTPS\""}},
      {"settings/settings.html", toRecord(settingsPage{false, true}), {"name=\"worksafe\" >", "name=\"filterHTTPS\" checked>"}},
      {"settings/agree.html", toRecord(indexPage{}),
       {"action=\"/settings\" method=\"post\"", "name=\"agree\"", "name=\"agreesubmit\" value=\"on\"", "<label for=\"agree\""}},
      {"settings/gohome.html", toRecord(settingsPage{true, false}),
       {"Preferences saved", "href=\"/\"", "Only work-safe pages are shown", "whether or not they are reachable over plain HTTP"}},
      {"settings/gohome.html", toRecord(settingsPage{false, true}),
       {"not work-safe are shown too", "Only pages reachable over plain HTTP are shown"}},
      {"results.html", toRecord(hostileResults(3, true)),
       {"value=\"a&amp;b &#34;c&#34; &lt;d&gt;\"", "<a href=\"#\">&lt;b&gt;T0</a>", "<a href=\"http://example.com/1\">&lt;b&gt;T1</a>",
        "D&#39;2", "body &amp; more", "href=\"/?q=a%26b%20%22c%22%20%3Cd%3E&p=3\""}},
      {"results.html", toRecord(hostileResults(0, false)), {"No results"}},
      {"results.html", toRecord(pastTheEnd), {"No more results. <a href=\"/?q=a%26b%20%22c%22%20%3Cd%3E&p=2\">Back to page 2</a>"}},
      {"results.html", toRecord(secondPage),
       {"<ol start=\"13\"", "Results 13–15", "href=\"/?q=a%26b%20%22c%22%20%3Cd%3E&p=1\" rel=\"prev\"",
        "&p=3\" rel=\"next\"", "<p class=\"muted\">body <mark>&amp;</mark> more</p>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string page = renderAsset(c.file, c.rec);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    // Every page takes its look from the one stylesheet and carries no style of its own.
    EXPECT_TRUE(has(page, "<link rel=\"stylesheet\" href=\"/style.css\">"));
    EXPECT_FALSE(has(page, "<style"));
    EXPECT_FALSE(has(page, "style=\""));
    // No template action may be left in the output as literal text.
    EXPECT_FALSE(has(page, "{{"));
    for (const std::string& part : c.parts) EXPECT_TRUE(has(page, part)) << "missing " << part << " in\n" << page;
  }
  // The stylesheet is read directly, as it is not a template. If it cannot be opened the text is
  // empty, and every rule check below fails.
  std::ifstream css(assets() / "style.css", std::ios::binary);
  const std::string style((std::istreambuf_iterator<char>(css)), std::istreambuf_iterator<char>());
  for (const char* rule : {"prefers-color-scheme: dark", ":focus-visible", "overflow-wrap: anywhere", "line-clamp"})
    EXPECT_TRUE(has(style, rule)) << rule;
  // Checks for what must be absent: an empty first page offers no next page, a page with rows does
  // not say "No results", and no "prev" link appears while PrevPage is unset. "No more results" is
  // kept for PastEnd, so an empty page without that flag must not show it.
  std::string none = renderAsset("results.html", toRecord(hostileResults(0, false)));
  EXPECT_FALSE(has(none, "Next page"));
  EXPECT_FALSE(has(renderAsset("results.html", toRecord(hostileResults(2, true))), "No results"));
  EXPECT_FALSE(has(renderAsset("results.html", toRecord(hostileResults(2, true))), "rel=\"prev\""));
  EXPECT_FALSE(has(renderAsset("results.html", toRecord(hostileResults(0, false))), "No more results"));
}

TEST(Assets, JsonResultsAreValidJsonWhateverTheValues) {
  // Each value as the search handler hands it to the JSON template (backslash and the
  // named control characters escaped, the other control characters blanked), and what a
  // JSON reader then gets: the text itself, with the control characters back.
  struct Case {
    // handed already has its backslashes doubled, but its quotes are still raw. In the first row
    // it holds two backslashes, which the template must pass on as they are while escaping the
    // quotes itself; the reader then gets one backslash and plain quotes.
    std::string handed, read;
  } cases[] = {
      {"He said \"hi\" \\\\ back", "He said \"hi\" \\ back"},
      {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
      {"tab\\there\\nline\\r\\fform\\bback", "tab\there\nline\r\fform\bback"},
      {"\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "d" "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "d" "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe2\x80\xa8"},
      {"   ", "   "},  // from "\x01\x1f\x7f"
      {"{\"a\": [1, 2]}", "{\"a\": [1, 2]}"},
      {"&<>'+", "&<>'+"},
      {"", ""},
  };
  // No element, one, and several: the sizes at which a misplaced comma between array elements
  // would show.
  for (size_t n : {0u, 1u, 3u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("results " + std::to_string(n) + ", value \"" + c.handed + "\"");
      PageData p;
      p.Query = c.handed;
      p.Page = "2";
      // True only for three results, so both values of the flag are covered.
      p.FindMore = n == 3;
      for (size_t i = 0; i < n; ++i) {
        MySQLResults row;
        row.Id = std::to_string(i);
        row.Url = row.Title = row.Description = row.Body = c.handed;
        p.DBResults.push_back(std::move(row));
      }
      std::string doc = renderAsset("json/results.json", toRecord(p));
      boost::system::error_code ec;
      // With an error code, parse reports malformed input through ec instead of throwing. The
      // check after it is fatal because v holds nothing useful in that case.
      boost::json::value v = boost::json::parse(doc, ec);
      ASSERT_FALSE(ec) << ec.message() << "\n" << doc;
      // Nothing that would matter to an HTML page around the answer stands raw in it, and
      // no value is HTML-escaped.
      EXPECT_EQ(doc.find_first_of("<>&'"), std::string::npos) << doc;
      // These are the UTF-8 bytes of U+2028 and U+2029. One table row contains U+2028 and expects
      // it back from the reader, so it has to appear in the document as an escape and not be
      // dropped.
      EXPECT_FALSE(has(doc, "\xe2\x80\xa8") || has(doc, "\xe2\x80\xa9")) << doc;
      const auto& o = v.as_object();
      EXPECT_EQ(o.at("query").as_string(), c.read);
      // The page number is a JSON string, while findMore is a real boolean.
      EXPECT_EQ(o.at("page").as_string(), "2");
      EXPECT_EQ(o.at("findMore").as_bool(), n == 3);
      const auto& results = o.at("results").as_array();
      // Fatal, so that the loop below does not index past the end of a shorter array.
      ASSERT_EQ(results.size(), n);
      for (size_t i = 0; i < n; ++i) {
        const auto& r = results[i].as_object();
        EXPECT_EQ(r.at("id").as_string(), std::to_string(i));
        for (const char* key : {"url", "title", "description", "body"}) EXPECT_EQ(r.at(key).as_string(), c.read) << key;
      }
    }
  }
}

}  // namespace
}  // namespace tarn
