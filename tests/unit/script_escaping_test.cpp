// Values inside script and style, read back the way a script engine reads the page:
// every rendered script runs in node's sandbox (tests/unit/js_eval.mjs), which reports
// what the script holds and whether a value ran code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/src.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/entities.h"
#include "base/text.h"
#include "render/templates.h"

namespace tarn {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Values that try to leave every place a script can hold them.
const std::string kHostile[] = {
    "-alert(1)-",
    "\"-alert(1)-\"",
    "'-alert(1)-'",
    "/-alert(1)-/",
    "*/alert(1);/*",
    "${alert(1)}",
    "`${alert(1)}`",
    "</script><script>alert(1)</script>",
    "\\",
    "\\\"-alert(1)//",
    "\\u0022",
    "line\nbreak\r\xe2\x80\xa8\xe2\x80\xa9" "end",
    "<!--<script>",
    "-->",
    ".*+?^$()[]{}|/-",
    "a-z",
    "\"red\"",
    "\xc3\xbc\xe2\x9c\x93\xf0\x9f\x98\x80",
    "\0\x01\x1f\x7f"s,
    "+=&<>`",
    "",
};

// Hex keeps each byte exact on its way through JSON, control characters and NUL included.
std::string hex(std::string_view s) {
  std::string out;
  for (char c : s) {
    // char may be signed; without the cast, 0xE2 would shift to a negative index instead of 14.
    const auto b = static_cast<unsigned char>(c);
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0xF]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Two digits make a byte: "e2" gives 14 * 16 + 2 = 226. A single digit left at the end is
  // ignored, and the digits are not checked.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(hexDigitValue(h[i]) * 16 + hexDigitValue(h[i + 1])));
  return out;
}

// Renders src with a record whose only field is X. If parsing fails the result is empty and error
// holds the reason, so callers check error before they use the page.
std::string render(std::string_view src, std::string_view x, std::string& error) {
  auto t = parseTemplate(src, error);
  if (!t) return {};
  std::string out;
  TemplateRecord rec{{{"X", TemplateValue::of(std::string(x))}}};
  EXPECT_TRUE(renderParsed(*t, rec, out));
  return out;
}

// The text between the first `open` and the `close` after it.
std::string between(const std::string& page, std::string_view open, std::string_view close) {
  size_t from = page.find(open);
  if (from == std::string::npos) return {};
  from += open.size();
  // The first close wins, so an unescaped "</script>" inside a value would cut the code short here
  // and the run would not give the wanted value.
  size_t to = page.find(close, from);
  return to == std::string::npos ? std::string() : page.substr(from, to - from);
}

// One script for node: expr reads the result of code and may use x and want. The what field is not
// sent; it labels failures.
struct ScriptRun {
  std::string code, expr, x, want, what;
};

// The defaults are failures, so a run that gets no answer is reported and not passed over.
struct Outcome {
  bool ok = false;
  std::string value, error;
  bool alerted = true;
};

// Runs every script in node at once; one outcome per run, in order.
std::vector<Outcome> runInNode(const std::vector<ScriptRun>& runs) {
  boost::json::array in;
  for (const ScriptRun& r : runs)
    in.push_back(boost::json::object{{"code", hex(r.code)}, {"expr", r.expr}, {"x", hex(r.x)}, {"want", hex(r.want)}});
  // mkdtemp writes the unique name over the Xs, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/tarn-js-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const fs::path input = fs::path(dir) / "in.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(input) << boost::json::serialize(in);
  // The helper is found next to this source through __FILE__, so the source tree must still be at
  // the path given to the compiler when the test runs.
  const fs::path script = fs::path(__FILE__).parent_path() / "js_eval.mjs";
  const std::string command = "node " + script.string() + " < " + input.string();
  std::string answer;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // fread returns 0 at the end of the output. Reading that far before pclose, which waits for
    // the exit, lets node write more than the pipe buffer holds.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
  }
  fs::remove_all(dir);
  // Sized up front so that the early return below also yields one failing outcome per run, which
  // keeps the caller's indexing valid.
  std::vector<Outcome> out(runs.size());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(answer, ec);
  EXPECT_FALSE(ec) << "node answered: " << answer;
  if (ec || !v.is_array() || v.as_array().size() != runs.size()) return out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& o = v.as_array()[i].as_object();
    out[i].alerted = o.at("alerted").as_bool();
    // The presence of the key marks success, so an empty value still counts as an answer.
    if (const auto* value = o.if_contains("value")) {
      out[i].ok = true;
      out[i].value = unhex(value->as_string());
    } else {
      out[i].error = o.at("error").as_string();
    }
  }
  return out;
}

// What a test of a regular expression r answers: whether it matches exactly the text
// want, and not the same text with the value's characters replaced.
constexpr const char* kRegexpMatches =
    "r.test(want) && (x === '' || !r.test(want.replace(x, 'Z'.repeat(x.length)))) ? want : 'no exact match: ' + r.source";

TEST(ScriptEscaping, EveryJsPlaceHoldsExactlyTheValue) {
  // Script code is taken from between the tags. OnClick code sits in an attribute, so its
  // character references are decoded first, as a browser does before it compiles the handler.
  enum class In { Script, OnClick };
  struct Case {
    const char* src;
    In in;
    // Must evaluate to want. A regular expression cannot be read back like a string, so it is
    // tried out: with "a-z" in /^pre{{.X}}post$/, "prea-zpost" must match and "preZZZpost" must
    // not. In the character class case each character of the value must match and "Z" must not, so
    // "a-z" taken as a range would fail on "-".
    const char* expr;
    const char* pre;  // the value reads back as pre + value + post
    const char* post;
  } cases[] = {
      {R"(<script>var v = "pre{{.X}}post";</script>)", In::Script, "v", "pre", "post"},
      {R"(<script>var v = 'pre{{.X}}post';</script>)", In::Script, "v", "pre", "post"},
      {R"(<script>var v = {{.X}};</script>)", In::Script, "v", "", ""},
      {R"(<script>var v = `a${ {{.X}} }b`;</script>)", In::Script, "v", "a", "b"},
      {R"(<script>var v = `a${ {b: {{.X}}}.b }c`;</script>)", In::Script, "v", "a", "c"},
      {R"(<script>var r = /^pre{{.X}}post$/;</script>)", In::Script, kRegexpMatches, "pre", "post"},
      {R"(<script>var r = /^pre{{.X}}post$/u;</script>)", In::Script, kRegexpMatches, "pre", "post"},
      {R"(<script>var r = /^{{.X}}$/;</script>)", In::Script, kRegexpMatches, "", ""},
      {R"(<script>var r = (function () { return /^pre{{.X}}post$/; })();</script>)", In::Script, kRegexpMatches, "pre", "post"},
      {R"(<script>var r = /^[{{.X}}]*$/;</script>)", In::Script,
       "[...x].every((c) => r.test(c)) && !r.test('Z') ? want : 'class: ' + r.source", "", ""},
      {R"(<script>var v = typeof /{{.X}}/;</script>)", In::Script, "v === 'object' ? want : v", "", ""},
      // A "/" after an operand divides, so what follows is an expression again.
      {R"(<script>var a = 6, b = 2; var v = [a / b, {{.X}}, a / b][1];</script>)", In::Script, "v", "", ""},
      {R"(<script>var a = 4; var v = [{{.X}} / a, {{.X}}][1];</script>)", In::Script, "v", "", ""},
      {R"(<script>var a = [8], v = [a[0] / 2, {{.X}}][1];</script>)", In::Script, "v", "", ""},
      // Comments of the template are left out, and the values in them.
      {"<script>/* {{.X}} */var v = \"k\";</script>", In::Script, "v === 'k' ? want : v", "", ""},
      {"<script>// {{.X}}\nvar v = \"k\";</script>", In::Script, "v === 'k' ? want : v", "", ""},
      {"<script><!-- {{.X}}\nvar v = \"k\";</script>", In::Script, "v === 'k' ? want : v", "", ""},
      // Event handlers: script inside an attribute, read after its references decode.
      {R"(<button onclick="var v = 'pre{{.X}}post';">)", In::OnClick, "v", "pre", "post"},
      {R"(<button onclick="var v = &quot;pre{{.X}}post&#34;;">)", In::OnClick, "v", "pre", "post"},
      {R"(<button onclick='var v = {{.X}};'>)", In::OnClick, "v", "", ""},
      {R"(<button onclick="var r = /^pre{{.X}}post$/;">)", In::OnClick, kRegexpMatches, "pre", "post"},
      {R"(<button onclick="/* {{.X}} */ var v = 1;">)", In::OnClick, "v === 1 ? want : v", "", ""},
  };
  std::vector<ScriptRun> runs;
  for (const auto& c : cases) {
    // The empty value matters as much as the others: it must not turn /{{.X}}/ into "//", which
    // starts a comment.
    for (const std::string& x : kHostile) {
      const std::string what = std::string(c.src) + "  X: " + x;
      std::string error;
      const std::string page = render(c.src, x, error);
      ASSERT_TRUE(error.empty()) << what << ": " << error;
      // src[16] is the quote that opens the attribute, because "<button onclick=" is 16 characters
      // long. The handler ends at the same quote followed by ">", so an OnClick case must begin
      // with exactly that text and close its tag right after the attribute.
      std::string code = c.in == In::Script ? between(page, "<script>", "</script>")
                                            : decodeCharacterReferences(between(page, "onclick=" + std::string(1, c.src[16]),
                                                                                std::string(1, c.src[16]) + ">"));
      EXPECT_FALSE(code.empty()) << what << " -> " << page;
      // Script sees invalid UTF-8 and NUL as the page's decoder hands them on.
      runs.push_back({code, c.expr, toValidUtf8(x), toValidUtf8(c.pre + x + c.post), what + "\n  -> " + page});
    }
  }
  std::vector<Outcome> outcomes = runInNode(runs);
  ASSERT_EQ(outcomes.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].what);
    // Checked apart from the value, because injected code could run and still leave the expected
    // value behind.
    EXPECT_FALSE(outcomes[i].alerted);
    EXPECT_TRUE(outcomes[i].ok) << outcomes[i].error;
    EXPECT_EQ(outcomes[i].value, runs[i].want);
  }
}

TEST(ScriptEscaping, ScriptThatCannotHoldAValueSafelyDoesNotParse) {
  // These fail at parse time, before a value is known. Branches must agree on where they end: in
  // {{if .X}}"a{{else}}"b"{{end}} one leaves a string open and the other does not. A range body
  // may run zero or many times, so it must end in the state it began in. A backslash right before
  // a value would escape the value's first character.
  struct Case {
    const char* src;
    const char* why;  // part of the error
  } cases[] = {
      {"<script>var v = `pre{{.X}}post`;</script>", "template literal"},
      {"<script>var v = `a${ `b{{.X}}` }`;</script>", "template literal"},
      {"<button onclick=\"f(`{{.X}}`)\">", "template literal"},
      {"<script>var v = \"open</script>", "inside a string"},
      {"<script>var v = 'open</script>", "inside a string"},
      {"<script>var r = /open</script>", "regular expression"},
      {"<script>var r = /[/]</script>", "regular expression"},
      {"<script>/* open</script>", "comment"},
      {"<script>var v = `open</script>", "template literal"},
      {"<script>var v = `${ 1 </script>", "template literal"},
      {"<button onclick=\"f('open)\">", "at the end of the attribute"},
      {"<script>var v = {{if .X}}\"a{{else}}\"b\"{{end}};</script>", "inside a string"},
      {"<script>var v = {{if .X}}\"{{end}}\";</script>", "inside a string"},
      {"<script>var v = 1; {{if .X}}/* x {{end}} */</script>", "comment"},
      {"<script>{{range .X}}'{{end}}</script>", "string"},
      {"<script>var v = \"a", "inside a string at the end of the template"},
      {"<script>var v = \"a\\{{.X}}\";</script>", "backslash"},
      // Whether the "/" divides or starts a regular expression depends on the branch.
      {"<script>var v = {{if .X}}a{{else}}({{end}} /x/;</script>", "\"/\""},
      {"<script>{{range .X}}f(a){{end}} /x/</script>", "\"/\""},
      {"<style>p::after { content: \"open</style>", "style ends inside a string"},
      {"<style>/* open</style>", "style ends inside a comment"},
      {"<p style=\"content: 'x\">", "style ends inside a string"},
      {"<button onclick=\"a &ampb\">", "character reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string error;
    auto t = parseTemplate(c.src, error);
    EXPECT_FALSE(t);
    // A template could be refused for another reason, so the message must name the one this case
    // is about.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(ScriptEscaping, BranchesInsideALiteralAndSlashesThatAgreeParse) {
  // A removed block comment still separates tokens: it leaves a space, or a line break if it
  // spanned lines, since JavaScript may end a statement there. "-->" opens a comment at the start
  // of a line, but in "a-->b" it is a decrement and a comparison.
  struct Case {
    const char* src;
    std::string want;
  } cases[] = {
      {"<script>var v = \"{{if .X}}a{{else}}b{{end}}\";</script>", "<script>var v = \"a\";</script>"},
      {"<script>var r = /{{range .L}}x{{end}}/;</script>", "<script>var r = /xx/;</script>"},
      {"<script>var v = [{{range .L}}{{.X}}, {{end}}];</script>", "<script>var v = [\"1\", \"1\", ];</script>"},
      {"<script>{{if .X}}a{{else}}b{{end}} / 2</script>", "<script>a / 2</script>"},
      {"<script>x = 1 // end</script>", "<script>x = 1 </script>"},
      {"<script>a/**/b/*\n*/c</script>", "<script>a b\nc</script>"},
      {"<script>a = b\n--> c\nd</script>", "<script>a = b\n\nd</script>"},
      {"<script>a-->b</script>", "<script>a-->b</script>"},
      {"<script>var s = \"/* not a comment */ // nor this\";</script>", "<script>var s = \"/* not a comment */ // nor this\";</script>"},
      {"<button onclick=\"f() /* c */\">", "<button onclick=\"f()  \">"},
      {"<button onclick=\"a(&#34;/*&#34;) /* c */\">", "<button onclick=\"a(&#34;/*&#34;)  \">"},
      {"<style>/* c */p{}</style>", "<style> p{}</style>"},
  };
  const TemplateRecord one{{{"X", TemplateValue::of("1"s)}}};
  // L holds two records with an X of their own, so a range body runs twice and "x" gives "xx". X
  // is "1", so {{if .X}} takes its first branch.
  const TemplateRecord rec{{{"X", TemplateValue::of("1"s)}, {"L", TemplateValue::of(std::vector{one, one})}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string error, out;
    auto t = parseTemplate(c.src, error);
    ASSERT_TRUE(t) << error;
    EXPECT_TRUE(renderParsed(*t, rec, out));
    EXPECT_EQ(out, c.want);
  }
}

// CSS string content as a style sheet reads it: "\HH " escapes and "\c" escapes.
std::string cssUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // An escape has at most six hex digits, hence the bound i + 7. In "\22 a" the code becomes 2 *
    // 16 + 2 = 34, a double quote, j moves past the space, and the next round starts at "a".
    size_t j = i + 1;
    unsigned code = 0;
    while (j < s.size() && j < i + 7 && hexDigitValue(s[j]) >= 0) code = code * 16 + hexDigitValue(s[j++]);
    // No hex digit followed, so the next character stands for itself. A backslash at the very end
    // adds nothing.
    if (j == i + 1) {
      if (j < s.size()) out.push_back(s[j]);
      i = j;
      continue;
    }
    // One space ends the escape and is not content. Without it, an "a" after "\22" would be read
    // as a third digit.
    if (j < s.size() && s[j] == ' ') ++j;
    appendUtf8(out, code == 0 ? 0xFFFD : code);
    i = j - 1;
  }
  return out;
}

TEST(ScriptEscaping, CssStringsHoldTheValueAndCommentsAreLeftOut) {
  struct Case {
    const char* src;
    const char* open;
    const char* close;
  } cases[] = {
      {"<style>p::after { content: \"{{.X}}\"; }</style>", "content: \"", "\"; }"},
      {"<style>p::after { content: '{{.X}}'; }</style>", "content: '", "'; }"},
      {"<p style=\"font-family: '{{.X}}'\">", "font-family: '", "'\">"},
  };
  for (const auto& c : cases) {
    for (const std::string& x : kHostile) {
      SCOPED_TRACE(std::string(c.src) + "  X: " + x);
      std::string error;
      const std::string page = render(c.src, x, error);
      ASSERT_TRUE(error.empty()) << error;
      const std::string written = between(page, c.open, c.close);
      // Nothing that could close the string, the style or the attribute may appear raw. "&" is
      // barred too, so the attribute case holds no character references and can be unescaped as it
      // stands. The length is given because the set includes NUL.
      EXPECT_EQ(written.find_first_of(std::string_view("\"'<>&\n\r\f\0", 10)), std::string::npos) << page;
      // NUL is expected back as U+FFFD, the bytes EF BF BD. The s suffix keeps "\0" one byte long;
      // as a plain literal it would convert to an empty string.
      EXPECT_EQ(cssUnescape(written), replaceAll(x, "\0"s, "\xEF\xBF\xBD")) << page;
    }
  }
  std::string error;
  // This value would close the comment if it were written out; instead the whole comment becomes
  // one space.
  EXPECT_EQ(render("<style>/* {{.X}} */p { color: red }</style>", "*/ body { x: y }", error),
            "<style> p { color: red }</style>");
}

}  // namespace
}  // namespace tarn
