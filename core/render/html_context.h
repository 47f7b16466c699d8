// The HTML context of a template: where in the page its literal text has got to, and
// how a value placed there is escaped. The parser follows the context through every
// piece of literal text and decides each value's escaping from it at parse time. Pure.
// Internal to the template engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "render/script_context.h"

namespace tarn::render {

// The HTML context: where in the page the literal text of a template has got to. The
// escaping of every value is decided from it when the template is parsed.

enum class State : unsigned char {
  Text,             // between tags
  TagOpen,          // after "<"
  EndTagOpen,       // after "</"
  TagName,          // inside a tag name
  BeforeAttrName,   // inside a tag, between attributes
  AttrName,         // inside an attribute name
  AfterAttrName,    // white space after an attribute name
  BeforeAttrValue,  // after "=", before the value
  AttrValue,        // inside an attribute value (quoted or not)
  Rcdata,           // inside title or textarea
  Script,           // inside script
  Style,            // inside style
  Comment,          // inside <!-- -->, which is not written out
  Declaration,      // inside <!DOCTYPE ...>, <? ...> and other bogus comments
  Json,             // a JSON template: no HTML anywhere
};

// The elements whose content is not parsed as HTML.
enum class Element : unsigned char { Other, Script, Style, Title, Textarea };

enum class AttrKind : unsigned char { Normal, Url, Script, Style, Unknown };
enum class Quote : unsigned char { None, Single, Double };

struct Context {
  State state = State::Text;
  Element element = Element::Other;  // tag being read, or raw-text element being inside
  AttrKind attr = AttrKind::Normal;
  Quote quote = Quote::None;
  bool endTag = false;
  bool nameUnknown = false;  // branches of an {{if}} left different attribute names open
  std::string name;          // tag or attribute name read so far, lower-cased
  ScriptContext sub;         // inside script, style or JSON: the place in it
};

// The language of the text at c, when c is inside script, style or JSON.
[[nodiscard]] std::optional<Lang> langOf(const Context& c);

enum class ValueKind : unsigned char {
  Html,
  Url,
  Script,      // a JS expression: a quoted literal
  JsString,    // inside a JS string: its content
  JsRegexp,    // inside a JS regular expression: literal text
  Style,       // CSS outside strings: a plain word
  CssString,   // inside a CSS string: its content
  Json,        // a JSON value: a quoted string
  JsonString,  // inside a JSON string: its content
  Dropped,
};
enum class Place : unsigned char { Body, QuotedAttr, UnquotedAttr };

// How one value is escaped: decided from the context of the action.
struct Sink {
  ValueKind kind = ValueKind::Html;
  Place place = Place::Body;
  bool startsAttr = false;  // the value opens an unquoted attribute value
  bool elements = false;     // HTML text where tags are parsed (not RCDATA): marks may be written
  bool regexpStart = false;  // the value begins a regular expression, which must not be empty
};

// Whether a and b are the same place, so that a value is escaped alike in both.
[[nodiscard]] bool sameContext(const Context& a, const Context& b);

// The context after an {{if}} whose branches ended in a and b, or none when no single
// escaping fits both.
[[nodiscard]] std::optional<Context> join(const Context& a, const Context& b);

// The literal text of a template as it is written out, and where in it the last
// attribute value began (npos when none began).
struct Scanned {
  std::string out;
  size_t attrStart = std::string::npos;
  std::string error;  // set when the text cannot be followed
};

// Follows the HTML of literal text s from c, leaving c at the context after it. Comments
// of the template (HTML, and script and style inside them) are left out of out.
[[nodiscard]] Scanned scan(Context& c, std::string_view s);

// Where a value may stand in c, and how it is escaped there; none with why set where a
// value has no safe form. May move c into the attribute value the value opens.
[[nodiscard]] std::optional<Sink> sinkFor(Context& c, std::string& why);

// Whether an {{if}} or {{range}} may start in state s.
[[nodiscard]] bool controlAllowed(State s);

// Why a branch that began at start may not end at end (it opened or closed a string,
// regexp, template literal or comment of script, style or JSON), or nullptr.
[[nodiscard]] const char* branchLeavesLiteral(const Context& start, const Context& end);

// Why a template may not end at c, or nullptr.
[[nodiscard]] const char* cannotEnd(const Context& c);

}  // namespace tarn::render
