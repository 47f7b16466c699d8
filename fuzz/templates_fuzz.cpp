// The template parser and renderer. Mode 0 renders fixed templates, one per HTML
// context and per place inside script, style and JSON, with fuzzed values and checks
// that each value stays inside its context and reads back as itself.
// Mode 1 parses a fuzzed template and renders it twice, with plain and with hostile
// values: a value never adds markup, so both renders hold the same number of < > " '.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/entities.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "render/escape.h"
#include "render/templates.h"

namespace {

using tarn::TemplateRecord;
using tarn::TemplateValue;

// Stops the run when a fixed template does not parse, with the parser's error in the detail.
// Callers hold the result in static locals, so each fixed template is parsed once per process and
// reused for later inputs.
std::shared_ptr<const tarn::ParsedTemplate> mustParse(std::string_view source,
                                                      tarn::TemplateMode mode = tarn::TemplateMode::Html) {
  std::string error;
  auto t = tarn::parseTemplate(source, error, mode);
  CHECK(t != nullptr, std::string(source) + ": " + error);
  return t;
}

std::string withNulReplaced(std::string_view s) {
  // The length 1 is given because a view built from the bare literal would end at the NUL and be
  // empty. The replacement is U+FFFD in UTF-8.
  return tarn::replaceAll(s, std::string_view("\0", 1), "\xEF\xBF\xBD");
}

// Text that a browser reads back as the value: no markup character, every "&" a
// reference, and the references decode to the value.
void checkHtmlValue(std::string_view written, std::string_view value, const std::string& detail) {
  // One check serves both element text and quoted attributes, so the quotes are barred in text
  // too.
  CHECK(written.find_first_of("<>\"'") == std::string_view::npos, detail);
  // Decoding alone would not catch a bare "&" that the decoder leaves as it is: "a & b" written
  // raw would still compare equal.
  CHECK(tarn::fuzz::ampersandsAreReferences(written), detail);
  CHECK(tarn::decodeCharacterReferences(written) == withNulReplaced(value), detail);
}

// Splits out, which must read prefix, value, suffix, into the written value.
std::string_view between(std::string_view out, std::string_view prefix, std::string_view suffix,
                         const std::string& detail) {
  // The size check comes first because prefix and suffix could overlap in a short output: a lone
  // quote both starts and ends with a quote, and the length below would then wrap round.
  CHECK(out.size() >= prefix.size() + suffix.size(), detail);
  CHECK(out.starts_with(prefix) && out.ends_with(suffix), detail);
  // The result is a view into out, so the caller's rendered string must outlive it.
  return out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
}

std::string render(const tarn::ParsedTemplate& t, const TemplateRecord& rec, const std::string& detail) {
  std::string out;
  CHECK(tarn::renderParsed(t, rec, out), detail + " (render stopped early)");
  return out;
}

// JS string or regexp content read back: "\\c" is c, "\\uXXXX" the code point; false on
// any other backslash, which the escapers never write.
bool jsUnescape(std::string_view s, std::string& out) {
  // Appends to out without clearing it, so callers pass an empty string.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    // A character after a backslash stands for itself, so a line feed written as backslash and "n"
    // would come back as the letter n and fail the comparison with the value.
    if (s[i] != 'u') {
      out.push_back(s[i]);
      continue;
    }
    // i stands on the "u" here, so i + 4 is the last hex digit and must still lie inside s.
    if (i + 4 >= s.size()) return false;
    unsigned code = 0;
    for (size_t k = 1; k <= 4; ++k) {
      int d = tarn::hexDigitValue(s[i + k]);
      if (d < 0) return false;
      // The digits 0041 give 0, 0, 4 and then 4 * 16 + 1 = 65, the letter A.
      code = code * 16 + static_cast<unsigned>(d);
    }
    if (code < 0x80) out.push_back(static_cast<char>(code));
    else tarn::appendUtf8(out, code);
    // Leaves i on the last hex digit; the loop's own step moves past it.
    i += 4;
  }
  return true;
}

// What a value inside a JS string or regexp must never show raw: it could end the
// literal, the script or the attribute around it.
constexpr std::string_view kNotRawInJs = "\"'`<>&\n\r";

// Checks the values in every place inside script, style and JSON.
void scriptTemplates(std::string_view x) {
  static const auto dq = mustParse(R"(<script>var v = "{{.X}}";</script>)");
  static const auto sq = mustParse(R"(<script>var v = '{{.X}}';</script>)");
  static const auto re = mustParse(R"(<script>var r = /{{.X}}/;</script>)");
  static const auto reClass = mustParse(R"(<script>var r = /[{{.X}}]/;</script>)");
  static const auto inTemplate = mustParse("<script>var v = `a${ {{.X}} }b`;</script>");
  static const auto comments = mustParse("<script>/* {{.X}} */a// {{.X}}\nb</script>");
  // The raw string needs its own delimiter t, because the text holds a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  static const auto onclick = mustParse(R"t(<a onclick="f('{{.X}}')">)t");
  static const auto css = mustParse(R"(<style>p::after { content: "{{.X}}" }</style>)");
  // The value stands once inside the template's quotes and once bare, where the renderer has to
  // supply the quotes itself.
  static const auto json = mustParse(R"({"a": "{{.X}}", "b": {{.X}}})", tarn::TemplateMode::Json);

  const TemplateRecord rec{{{"X", TemplateValue::of(std::string(x))}}};
  const std::string detail = "X=" + std::string(x);
  const std::string rawX(x);

  for (const auto* t : {&dq, &sq}) {
    // t points at a shared_ptr, so it takes two dereferences to reach the template. Comparing its
    // address with that of dq tells which quote the template uses.
    const std::string out = render(**t, rec, detail);
    const std::string d = detail + " -> " + out;
    const char quote = t == &dq ? '"' : '\'';
    std::string_view v = between(out, std::string("<script>var v = ") + quote, std::string(1, quote) + ";</script>", d);
    CHECK(v.find_first_of(kNotRawInJs) == std::string_view::npos, d);
    std::string back;
    // The comparison is with the raw value, not the NUL-replaced one as in HTML: a NUL has to come
    // back as a NUL.
    CHECK(jsUnescape(v, back) && back == rawX, d);
  }
  {
    const std::string out = render(*re, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, "<script>var r = /", "/;</script>", d);
    // An empty value would turn the expression into "//", a line comment, and a leading "*" would
    // open a block comment.
    CHECK(!v.empty() && !v.starts_with("*"), d);
    CHECK(v.find_first_of(kNotRawInJs) == std::string_view::npos, d);
    // Every metacharacter is escaped, so the expression is literal text.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\') ++i;
      else CHECK(std::string_view("^$.*+?()[]{}|/-").find(v[i]) == std::string_view::npos || (x.empty() && v == "(?:)"), d);
    }
    std::string back;
    // The empty value needs its own branch, as "(?:)" does not read back as an empty string.
    CHECK(x.empty() ? v == "(?:)" : jsUnescape(v, back) && back == rawX, d);
  }
  {
    const std::string out = render(*reClass, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string back;
    CHECK(jsUnescape(between(out, "<script>var r = /[", "]/;</script>", d), back) && back == rawX, d);
  }
  {
    const std::string out = render(*inTemplate, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, "<script>var v = `a${ ", " }b`;</script>", d);
    // Inside "${ }" the value is an expression, so it must arrive as a whole string literal with
    // its own quotes. The size check keeps a single quote from counting as both ends.
    CHECK(v.size() >= 2 && v.front() == '"' && v.back() == '"', d);
    CHECK(v.substr(1, v.size() - 2).find_first_of(kNotRawInJs) == std::string_view::npos, d);
  }
  // The block comment shrinks to one blank and the line comment to nothing, its line feed kept.
  // Exact equality also shows that the value went with them.
  CHECK(render(*comments, rec, detail) == "<script> a\nb</script>", detail);
  {
    const std::string out = render(*onclick, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, R"t(<a onclick="f(')t", R"t(')">)t", d);
    CHECK(v.find_first_of("<>\"'") == std::string_view::npos, d);
    CHECK(tarn::fuzz::ampersandsAreReferences(v), d);
    // Two layers lie over this value, so the references are decoded first to get the script the
    // browser runs. An apostrophe written only as a reference would pass the HTML checks above,
    // yet end the string literal here.
    const std::string js = tarn::decodeCharacterReferences(v);
    CHECK(js.find_first_of(kNotRawInJs) == std::string::npos, d);
    std::string back;
    CHECK(jsUnescape(js, back) && back == rawX, d);
  }
  {
    const std::string out = render(*css, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, R"(<style>p::after { content: ")", R"(" }</style>)", d);
    // Only letters, digits, bytes from 0x80 up and "\HH " escapes.
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (c != '\\') {
        CHECK(tarn::isAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80, d);
        continue;
      }
      size_t end = v.find(' ', i);
      // An escape is a backslash, one or two hex digits and a blank. For "\22 " at i = 0 the blank
      // is at 3, the furthest allowed. Without the blank, a following "b" would be read as a
      // further digit of the same escape.
      CHECK(end != std::string_view::npos && end > i + 1 && end <= i + 3, d);
      for (size_t k = i + 1; k < end; ++k) CHECK(tarn::hexDigitValue(v[k]) >= 0, d);
      i = end;
    }
  }
  {
    const std::string out = render(*json, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, R"({"a": ")", "}", d);
    const size_t mid = v.find(R"(", "b": ")");
    CHECK(mid != std::string_view::npos, d);
    // The separator searched for is 9 bytes long, so b starts after its own opening quote and
    // still carries the closing one. For X = ab, v is ab", "b": "ab" with mid = 2, which gives a =
    // ab and b = ab".
    std::string_view a = v.substr(0, mid), b = v.substr(mid + 9);
    CHECK(b.ends_with("\"") && a == b.substr(0, b.size() - 1), d);
    CHECK(tarn::fuzz::isJsonStringBody(a), d);
    CHECK(a.find_first_of("<>&'") == std::string_view::npos, d);
    // These are U+2028 and U+2029, which JSON allows raw but older JavaScript takes for line ends
    // inside a string.
    CHECK(a.find("\xE2\x80\xA8") == std::string_view::npos && a.find("\xE2\x80\xA9") == std::string_view::npos, d);
  }
  // A value inside a template literal has no safe form.
  std::string error;
  CHECK(!tarn::parseTemplate("<script>`{{.X}}`</script>", error), "template literal");
}

// Renders each template with the same record and cuts the values out by the fixed text around
// them. Both values may be empty; the checks branch on x where an empty one is rendered
// differently.
void fixedTemplates(std::string_view x, std::string_view y) {
  static const auto pTitle = mustParse(R"(<p title="{{.X}}">{{.Y}}</p>)");
  static const auto aHref = mustParse(R"(<a href="{{.X}}">go</a>)");
  static const auto aQuery = mustParse(R"(<a href="/?q={{.X}}&amp;p={{.Y}}">next</a>)");
  static const auto unquoted = mustParse(R"(<input value={{.X}} name=q>)");
  static const auto script = mustParse(R"(<script>var s = {{.X}};</script>)");
  static const auto onclick = mustParse(R"t(<div onclick="f({{.X}})">)t");
  static const auto style = mustParse(R"(<style>p { color: {{.X}}; }</style>)");
  static const auto title = mustParse(R"(<title>{{.X}}</title>)");
  static const auto comment = mustParse(R"(<!-- {{.X}} -->{{.Y}})");
  static const auto checked = mustParse(R"(<input {{if .X}}checked{{end}} class="{{.Y}}">)");

  const TemplateRecord rec{{{"X", TemplateValue::of(std::string(x))}, {"Y", TemplateValue::of(std::string(y))}}};
  const std::string detail = "X=" + std::string(x) + " Y=" + std::string(y);

  {
    const std::string out = render(*pTitle, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view inner = between(out, R"(<p title=")", "</p>", d);
    // The attribute ends at the first quote, which must be the template's own.
    const size_t close = inner.find('"');
    // For X = a and Y = b, inner is a">b: the first quote is at 1 and the second value starts at
    // 3. A raw quote from x would move the first quote forward and fail here.
    CHECK(close != std::string_view::npos && inner.substr(close).starts_with("\">"), d);
    checkHtmlValue(inner.substr(0, close), x, d);
    checkHtmlValue(inner.substr(close + 2), y, d);
    CHECK(out.find("<p") == out.rfind("<p"), d);
  }
  {
    const std::string out = render(*aHref, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, R"(<a href=")", R"(">go</a>)", d);
    CHECK(v.find_first_of("<>\"' \t\n\r") == std::string_view::npos, d);
    CHECK(tarn::fuzz::ampersandsAreReferences(v), d);
    const std::string url = tarn::decodeCharacterReferences(v);
    // The scheme is judged on the decoded text, as the browser sees it; a colon written as a
    // reference would otherwise go unnoticed. The address itself is not compared with x.
    CHECK(tarn::fuzz::schemeIsHarmless(url), d);
  }
  {
    const std::string out = render(*aQuery, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view inner = between(out, R"(<a href="/?q=)", R"(">next</a>)", d);
    const size_t amp = inner.find("&amp;p=");
    CHECK(amp != std::string_view::npos, d);
    // The separator is 7 bytes long. Should x bring in one of its own, the search would stop there
    // and the second part would hold a "&", which the byte check refuses.
    for (std::string_view part : {inner.substr(0, amp), inner.substr(amp + 7)})
      for (char c : part) {
        bool plain = tarn::isAsciiAlnum(c) ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
        CHECK(plain, d);
      }
  }
  {
    const std::string out = render(*unquoted, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, "<input value=", " name=q>", d);
    // With nothing after "value=", a browser would skip the blank and take "name=q" as the value,
    // so an empty x must still write something.
    CHECK(!v.empty(), d);
    // The length is given because the set contains a NUL. It counts the 13 listed bytes and the
    // literal's own terminator, which only repeats that NUL.
    CHECK(v.find_first_of(std::string_view("<>\"'=` \t\n\r\f\v\0", 14)) == std::string_view::npos, d);
    CHECK(tarn::fuzz::ampersandsAreReferences(v), d);
    // What is written for an empty x does not decode to an empty string, so only non-empty values
    // are compared.
    if (!x.empty()) CHECK(tarn::decodeCharacterReferences(v) == withNulReplaced(x), d);
  }
  {
    const std::string out = render(*script, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, "<script>var s = ", ";</script>", d);
    CHECK(v.size() >= 2 && v.front() == '"' && v.back() == '"', d);
    std::string_view inner = v.substr(1, v.size() - 2);
    CHECK(inner.find_first_of("\"'<>&`\n\r") == std::string_view::npos, d);
    // The first and last "</" must be the same one, the template's closing tag.
    CHECK(out.find("</") == out.rfind("</"), d);
  }
  {
    const std::string out = render(*onclick, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, R"t(<div onclick="f()t", R"t()">)t", d);
    CHECK(v.find_first_of("<>\"'") == std::string_view::npos, d);
    CHECK(tarn::fuzz::ampersandsAreReferences(v), d);
    const std::string js = tarn::decodeCharacterReferences(v);
    // The quotes round the value are the renderer's own; in this attribute they have to be written
    // as references, so they show up only after decoding.
    CHECK(js.size() >= 2 && js.front() == '"' && js.back() == '"', d);
    CHECK(js.substr(1, js.size() - 2).find_first_of("\"'\n\r") == std::string::npos, d);
  }
  {
    const std::string out = render(*style, rec, detail);
    const std::string d = detail + " -> " + out;
    std::string_view v = between(out, "<style>p { color: ", "; }</style>", d);
    // Only the bytes of a plain word, number or colour may appear, so no ";", "}" or "(" can end
    // the declaration or start a function. An empty result passes too.
    for (char c : v) {
      bool word = tarn::isAsciiAlnum(c) ||
                  c == '-' || c == '#' || c == '%' || c == '.';
      CHECK(word, d);
    }
  }
  {
    const std::string out = render(*title, rec, detail);
    const std::string d = detail + " -> " + out;
    // Browsers decode references inside a title as they do in text, so the text check fits.
    checkHtmlValue(between(out, "<title>", "</title>", d), x, d);
  }
  {
    const std::string out = render(*comment, rec, detail);
    const std::string d = detail + " -> " + out;
    // The comment is not written out, and with it the value inside.
    checkHtmlValue(out, y, d);
  }
  {
    const std::string out = render(*checked, rec, detail);
    const std::string d = detail + " -> " + out;
    // An empty string counts as false in the template's condition; the blanks on both sides of it
    // then stand next to each other.
    const std::string_view prefix = x.empty() ? R"(<input  class=")" : R"(<input checked class=")";
    checkHtmlValue(between(out, prefix, R"(">)", d), y, d);
  }
}

TemplateRecord recordWith(const std::string& x, const std::string& y) {
  // The rows reuse the outer names X, Y and B, so a fuzzed template finds them inside a list as
  // well. F, E and N are the false, empty-string and empty-list cases.
  TemplateRecord row{{{"X", TemplateValue::of(x)}, {"Y", TemplateValue::of(y)}, {"B", TemplateValue::of(true)}}};
  return TemplateRecord{{
      {"X", TemplateValue::of(x)},
      {"Y", TemplateValue::of(y)},
      {"B", TemplateValue::of(true)},
      {"F", TemplateValue::of(false)},
      {"E", TemplateValue::of(std::string())},
      {"L", TemplateValue::of(std::vector<TemplateRecord>{row, row})},
      {"N", TemplateValue::of(std::vector<TemplateRecord>{})},
  }};
}

void fuzzedTemplate(std::string_view source, std::string x, std::string y, tarn::TemplateMode mode) {
  std::string error;
  auto t = tarn::parseTemplate(source, error, mode);
  if (!t) {
    // Refusing a template is a valid outcome, but it must come with an error text.
    CHECK(!error.empty(), std::string(source));
    return;
  }
  // Both sets of values are non-empty, so every {{if}} takes the same branch.
  std::string plain, hostile;
  const bool plainOk = tarn::renderParsed(*t, recordWith("a", "b"), plain);
  // The fixed markup around x and y keeps both values non-empty and full of the counted
  // characters, even when the fuzzer supplies nothing.
  const bool hostileOk = tarn::renderParsed(*t, recordWith(x + "<x a=\"'>", "</p>\"'" + y), hostile);
  const std::string d = std::string(source) + "\n-> " + plain + "\n-> " + hostile;
  // Rendering may stop early, but whether it does must not depend on the values.
  CHECK(plainOk == hostileOk, d);
  // The template's own characters count the same in both renders, so a difference can only come
  // from a value.
  for (char c : {'<', '>', '"', '\''}) CHECK(tarn::fuzz::countOf(plain, c) == tarn::fuzz::countOf(hostile, c), d);
  // Only JSON is held to this: in HTML the escaped hostile values are written as references, each
  // adding a "&".
  if (mode == tarn::TemplateMode::Json) CHECK(tarn::fuzz::countOf(plain, '&') == tarn::fuzz::countOf(hostile, '&'), d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    std::string x = in.ConsumeRandomLengthString(256);
    std::string y = in.ConsumeRemainingBytesAsString();
    // Both sets of checks share x, while y takes all bytes left over and so has to be drawn last.
    fixedTemplates(x, y);
    scriptTemplates(x);
  } else {
    std::string x = in.ConsumeRandomLengthString(64);
    std::string y = in.ConsumeRandomLengthString(64);
    const auto mode = in.ConsumeBool() ? tarn::TemplateMode::Json : tarn::TemplateMode::Html;
    // The template takes the rest of the input, so it must be drawn after x, y and the mode. The
    // cap of 64 bytes on each value leaves the bulk of a long input to the template.
    fuzzedTemplate(in.ConsumeRemainingBytesAsString(), std::move(x), std::move(y), mode);
  }
  return 0;
}
