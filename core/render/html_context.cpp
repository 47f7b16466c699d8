/*
 * Follows a template's HTML the way a browser reads it, so that each value is escaped for the
 * place it lands in. scan moves one Context over a run of literal text and returns the text to
 * emit, without comments; sinkFor then reads the same Context to choose a value's escaping and
 * moves it past the value, so both must be called in template order. join, controlAllowed and
 * branchLeavesLiteral judge control actions and their branches, and cannotEnd judges the end.
 * After an error the Context may stand midway through the text and must not be carried on.
 */
#include "render/html_context.h"

#include <vector>

#include "base/ascii.h"
#include "base/entities.h"

namespace tarn::render {

// The language that c.sub tracks, or nullopt where sub has no meaning. An attribute counts by its
// kind, so onclick is JS and style is CSS. scan never enters State::Json by itself: the starting
// context has to be set to it.
std::optional<Lang> langOf(const Context& c) {
  switch (c.state) {
    case State::Script: return Lang::Js;
    case State::Style: return Lang::Css;
    case State::Json: return Lang::Json;
    case State::AttrValue:
      if (c.attr == AttrKind::Script) return Lang::Js;
      if (c.attr == AttrKind::Style) return Lang::Css;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Compares only the fields that later steps read in that state; the others may hold leftovers. In
// TagName, for instance, element is not compared, because it is derived from name once the name
// ends.
bool sameContext(const Context& a, const Context& b) {
  if (a.state != b.state) return false;
  if (langOf(a) && !sameScript(a.sub, b.sub)) return false;
  switch (a.state) {
    case State::Rcdata:
    case State::Script:
    case State::Style:
    case State::BeforeAttrName:
      return a.element == b.element;
    case State::TagName:
      return a.name == b.name && a.endTag == b.endTag;
    case State::AttrName:
    case State::AfterAttrName:
      // An unknown name makes the attribute AttrKind::Unknown whatever letters were collected, so
      // two unknown names are equal.
      return a.element == b.element && a.nameUnknown == b.nameUnknown &&
             (a.nameUnknown || a.name == b.name);
    case State::BeforeAttrValue:
      return a.element == b.element && a.attr == b.attr;
    case State::AttrValue:
      return a.element == b.element && a.attr == b.attr && a.quote == b.quote;
    default:
      return true;
  }
}

namespace {

[[nodiscard]] bool betweenAttributes(State s) {
  return s == State::BeforeAttrName || s == State::AttrName || s == State::AfterAttrName;
}

}  // namespace

// The context after an {{if}} whose branches ended in a and b. Branches that differ only
// in an attribute left open (`{{if .X}}checked{{end}}`) join with its name unknown, so
// that a value later given to that attribute is refused rather than escaped wrongly.
std::optional<Context> join(const Context& a, const Context& b) {
  if (sameContext(a, b)) {
    Context c = a;
    if (langOf(a)) c.sub = joinScript(a.sub, b.sub);
    return c;
  }
  // In `<input {{if .X}}checked{{end}}` one side ends in AttrName and the other in BeforeAttrName.
  // Joined, a "=" next gives AttrKind::Unknown, which sinkFor refuses, while a blank and a new
  // name clear the flag through startAttrName. The element must match, as closeTag picks the
  // content state from it.
  if (betweenAttributes(a.state) && betweenAttributes(b.state) && a.element == b.element) {
    Context c;
    c.state = State::AttrName;
    c.element = a.element;
    c.nameUnknown = true;
    return c;
  }
  return std::nullopt;
}

namespace {

// Expects a lower-case name. The four named elements are those whose content is not read as tags:
// it runs to their own end tag.
[[nodiscard]] Element elementOf(std::string_view tag) {
  if (tag == "script") return Element::Script;
  if (tag == "style") return Element::Style;
  if (tag == "title") return Element::Title;
  if (tag == "textarea") return Element::Textarea;
  return Element::Other;
}

[[nodiscard]] std::string_view endTagName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Title: return "title";
    case Element::Textarea: return "textarea";
    case Element::Other: break;
  }
  return {};
}

// Expects a lower-case name, and the order of the tests matters. Prefixes go first, so
// "data-onclick" is judged as "onclick" (Script) and "xlink:href" as "href" (Url); the "on" test
// precedes the URL tests, so an event handler whose name contains "url" is still script.
[[nodiscard]] AttrKind attrKindOf(std::string_view name, bool unknown) {
  if (unknown) return AttrKind::Unknown;
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::Url;
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("on")) return AttrKind::Script;
  if (name == "style") return AttrKind::Style;
  // "content" is here for <meta http-equiv="refresh" content="0; url=...">, where a
  // value would otherwise be a navigation the page does not control.
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive", "background", "cite", "classid", "codebase", "content", "data",
      "formaction", "icon", "longdesc", "manifest", "ping", "poster", "profile", "usemap"};
  for (std::string_view u : kUrlAttrs)
    if (name == u) return AttrKind::Url;
  // Matching any part of the name errs towards URL filtering: "srcset" and "data-thumburl" are
  // both Url.
  for (std::string_view part : {"src", "href", "url", "uri"})
    if (name.find(part) != std::string_view::npos) return AttrKind::Url;
  return AttrKind::Normal;
}

// Handles the ">" of a tag. The element is saved before the reset, which also drops the attribute
// and script state, so a script begins with a fresh sub. An end tag leads back to Text, and
// "<script/>" still opens script content, as it does in HTML.
void closeTag(Context& c) {
  Element e = c.endTag ? Element::Other : c.element;
  c = Context{};
  switch (e) {
    case Element::Script: c.state = State::Script; break;
    case Element::Style: c.state = State::Style; break;
    case Element::Title:
    case Element::Textarea: c.state = State::Rcdata; break;
    case Element::Other: c.state = State::Text; return;
  }
  c.element = e;
}

// Takes first as it comes: a "=" standing where a name should begin becomes part of the name, as
// in the HTML tokenizer.
void startAttrName(Context& c, char first) {
  c.state = State::AttrName;
  c.name.assign(1, asciiLower(first));
  c.nameUnknown = false;
}

// An unquoted value ends at white space or ">" but not at "/", so `style=a/b` is one value. The
// ending character is left for scan to handle.
[[nodiscard]] bool endsAttrValue(const Context& c, char ch) {
  switch (c.quote) {
    case Quote::Double: return ch == '"';
    case Quote::Single: return ch == '\'';
    case Quote::None: return isAsciiSpace(ch) || ch == '>';
  }
  return true;
}

// The length of the reference ending in ";" that raw starts with ("&#34;", "&quot;"),
// or 0.
[[nodiscard]] size_t terminatedReference(std::string_view raw) {
  // Starts past the "&", which the caller has checked. For "&#34;" n goes to 2 after the "#" and 4
  // after the digits, finds ";" there and returns 5; "&;" and "&#;" have nothing to decode and
  // return 0.
  size_t n = 1;
  if (n < raw.size() && raw[n] == '#') {
    ++n;
    bool hex = n < raw.size() && (raw[n] == 'x' || raw[n] == 'X');
    if (hex) ++n;
    size_t digits = n;
    while (n < raw.size() && (hex ? hexDigitValue(raw[n]) >= 0 : isAsciiDigit(raw[n]))) ++n;
    if (n == digits) return 0;
  } else {
    size_t letters = n;
    while (n < raw.size() && isAsciiAlnum(raw[n])) ++n;
    if (n == letters) return 0;
  }
  return n < raw.size() && raw[n] == ';' ? n + 1 : 0;
}

// An attribute value as the browser hands it to script or style, its character
// references decoded; origin[k] is where byte k of dec came from in raw. A reference
// without its ";" is refused: in an attribute the browser decodes it or not depending on
// the character after it, and the scanner must read the value as the browser does.
[[nodiscard]] bool decodeAttrValue(std::string_view raw, std::string& dec, std::vector<size_t>& origin,
                                   std::string& why) {
  for (size_t i = 0; i < raw.size();) {
    size_t len = raw[i] == '&' ? terminatedReference(raw.substr(i)) : 0;
    std::string decoded = len ? decodeCharacterReferences(raw.substr(i, len)) : std::string();
    // Text shaped like a reference that the decoder leaves unchanged is copied byte by byte as
    // ordinary characters.
    if (len == 0 || decoded == raw.substr(i, len)) {
      if (raw[i] == '&') {
        // The piece tried runs to the next "&" so that the decoder sees what follows the name. The
        // "&&" of a script passes, since a bare "&" decodes to itself.
        size_t next = raw.find('&', i + 1);
        std::string_view piece = raw.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        if (decodeCharacterReferences(piece) != piece) {
          why = "character reference without \";\" in a script or style attribute";
          return false;
        }
      }
      dec.push_back(raw[i]);
      origin.push_back(i);
      ++i;
      continue;
    }
    dec += decoded;
    // Every byte of a decoded character points at the start of its reference. For `a&#34;b`, dec
    // is `a"b` and origin becomes 0, 1, 6 and, with the closing entry, 7.
    origin.insert(origin.end(), decoded.size(), i);
    i += len;
  }
  // One entry more than dec has bytes, so that a drop reaching the end of dec still maps to an
  // offset in raw.
  origin.push_back(raw.size());
  return true;
}

// Appends the script, style or JSON text raw (read from c on) to out, without the
// template's comments. In an attribute the text is read with its references decoded.
[[nodiscard]] bool appendScript(Context& c, Lang lang, std::string_view raw, std::string& out, std::string& why) {
  std::vector<Drop> drops;
  if (c.state != State::AttrValue) {
    if (!scanScript(c.sub, lang, raw, drops, why)) return false;
  } else {
    std::string dec;
    std::vector<size_t> origin;
    if (!decodeAttrValue(raw, dec, origin, why)) return false;
    if (!scanScript(c.sub, lang, dec, drops, why)) return false;
    // The output is cut from raw, which keeps its references, so the offsets found in dec are
    // mapped back. In `a&#34;b` a drop of 1 to 2 becomes 1 to 6 and removes the whole reference.
    for (Drop& d : drops) {
      d.from = origin[d.from];
      d.to = origin[d.to];
    }
  }
  size_t at = 0;
  // Relies on drops in ascending order without overlap: with d.from below at, the unsigned
  // difference would wrap and text would be written twice. A non-NUL d.with stands in for the
  // removed span.
  for (const Drop& d : drops) {
    out.append(raw.substr(at, d.from - at));
    if (d.with) out.push_back(d.with);
    at = d.to;
  }
  out.append(raw.substr(at));
  return true;
}

// Where the end tag of raw-text element e starts in s at or after i, or npos.
[[nodiscard]] size_t endTagAt(std::string_view s, size_t i, std::string_view name) {
  for (size_t lt = s.find('<', i); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    // Index of the character after the name, 8 for "</script>" at 0. It must lie inside s, because
    // it alone tells "</script>" from "</scripty>".
    size_t after = lt + 2 + name.size();
    if (after < s.size() && s[lt + 1] == '/' && equalsIgnoringAsciiCase(s.substr(lt + 2, name.size()), name) &&
        (isAsciiSpace(s[after]) || s[after] == '/' || s[after] == '>'))
      return lt;
  }
  return std::string_view::npos;
}

}  // namespace

// Follows the HTML of literal text s from c, leaving c at the context after it.
Scanned scan(Context& c, std::string_view s) {
  Scanned r;
  std::string& out = r.out;
  out.reserve(s.size());
  size_t i = 0;
  // A step either consumes input or changes state and looks at the same character again. The state
  // outlives the call, so text interrupted by a value or a branch resumes where it stopped:
  // `onclick="f('` leaves sub inside a string, and the next run, `')"`, closes it.
  while (i < s.size()) {
    char ch = s[i];
    switch (c.state) {
      case State::Text:
        // Tested ahead of the plain "<", since TagOpen would take the "!" for a declaration, which
        // ends at the first ">" and is kept in the output. A comment writes nothing to out.
        if (ch == '<' && s.substr(i).starts_with("<!--")) {
          i += 4;
          c.state = State::Comment;
          // "<!-->" and "<!--->" are whole (empty) comments.
          if (s.substr(i).starts_with(">")) {
            i += 1;
            c.state = State::Text;
          } else if (s.substr(i).starts_with("->")) {
            i += 2;
            c.state = State::Text;
          }
          continue;
        }
        if (ch == '<') c.state = State::TagOpen;
        out.push_back(ch);
        ++i;
        break;
      case State::TagOpen:
        if (isAsciiAlpha(ch)) {
          c = Context{};
          c.state = State::TagName;
          c.name.assign(1, asciiLower(ch));
        } else if (ch == '/') {
          c.state = State::EndTagOpen;
        } else if (ch == '!' || ch == '?') {
          c.state = State::Declaration;
        } else {
          c.state = State::Text;  // a lone "<" is text; look at ch again there
          continue;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::EndTagOpen:
        if (isAsciiAlpha(ch)) {
          c = Context{};
          c.state = State::TagName;
          c.endTag = true;
          c.name.assign(1, asciiLower(ch));
        } else if (ch == '>') {
          c.state = State::Text;
        } else {
          // Something like "</3" is no end tag; browsers skip it up to the next ">", just like a
          // declaration.
          c.state = State::Declaration;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::TagName:
        if (isAsciiSpace(ch) || ch == '/' || ch == '>') {
          // An end tag gets Other, so attributes or a ">" in it cannot open script content. The
          // name is cleared because the same field collects attribute names next.
          c.element = c.endTag ? Element::Other : elementOf(c.name);
          c.name.clear();
          c.state = State::BeforeAttrName;
          if (ch == '>') closeTag(c);
        } else {
          c.name.push_back(asciiLower(ch));
        }
        out.push_back(ch);
        ++i;
        break;
      case State::BeforeAttrName:
        if (ch == '>') closeTag(c);
        else if (!isAsciiSpace(ch) && ch != '/') startAttrName(c, ch);
        out.push_back(ch);
        ++i;
        break;
      case State::AttrName:
      case State::AfterAttrName:
        if (isAsciiSpace(ch)) {
          // The name is kept, because `href = "x"` is still one attribute: the "=" after the blank
          // looks up "href". Any other character except "/" and ">" starts a new name.
          c.state = State::AfterAttrName;
        } else if (ch == '/') {
          c.state = State::BeforeAttrName;
          c.name.clear();
          c.nameUnknown = false;
        } else if (ch == '=') {
          // Must come before the name and its flag are cleared, as the kind is all that is
          // remembered of them.
          c.attr = attrKindOf(c.name, c.nameUnknown);
          c.state = State::BeforeAttrValue;
          c.name.clear();
          c.nameUnknown = false;
        } else if (ch == '>') {
          closeTag(c);
        } else if (c.state == State::AttrName) {
          c.name.push_back(asciiLower(ch));
        } else {
          startAttrName(c, ch);
        }
        out.push_back(ch);
        ++i;
        break;
      case State::BeforeAttrValue:
        if (isAsciiSpace(ch)) {
        } else if (ch == '"' || ch == '\'') {
          c.state = State::AttrValue;
          c.quote = ch == '"' ? Quote::Double : Quote::Single;
          // Each attribute value is a script or style of its own, so nothing carries over from an
          // earlier one.
          c.sub = ScriptContext{};
          // The quote itself is appended below, so the value begins one byte further on. A later
          // attribute in the same run overwrites this.
          r.attrStart = out.size() + 1;
        } else if (ch == '>') {
          closeTag(c);
        } else {
          c.state = State::AttrValue;
          c.quote = Quote::None;
          c.sub = ScriptContext{};
          r.attrStart = out.size();
          // The character is already part of the value, so it is read again as such, by scanScript
          // where the attribute holds script or style.
          continue;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::AttrValue:
        if (std::optional<Lang> lang = langOf(c)) {
          // The run up to the closing character is scanned as one piece. If s ends first, sub is
          // kept for the value or text that follows; only when the closing character is reached is
          // an open literal an error.
          size_t end = i;
          while (end < s.size() && !endsAttrValue(c, s[end])) ++end;
          if (end > i) {
            if (!appendScript(c, *lang, s.substr(i, end - i), out, r.error)) return r;
            i = end;
            continue;
          }
          if (const char* why = openLiteral(c.sub, *lang)) {
            r.error = std::string(why) + " at the end of the attribute";
            return r;
          }
        }
        if ((c.quote == Quote::Double && ch == '"') || (c.quote == Quote::Single && ch == '\'') ||
            (c.quote == Quote::None && isAsciiSpace(ch))) {
          c.state = State::BeforeAttrName;
          c.attr = AttrKind::Normal;
          c.quote = Quote::None;
        } else if (c.quote == Quote::None && ch == '>') {
          closeTag(c);
        }
        out.push_back(ch);
        ++i;
        break;
      case State::Rcdata:
      case State::Script:
      case State::Style: {
        std::string_view name = endTagName(c.element);
        // Only the element's own end tag counts, so a "<b>" in a title or a "</div>" in a script
        // string stays content.
        size_t lt = endTagAt(s, i, name);
        size_t end = lt == std::string_view::npos ? s.size() : lt;
        if (std::optional<Lang> lang = langOf(c)) {
          if (!appendScript(c, *lang, s.substr(i, end - i), out, r.error)) return r;
          // Without an end tag in this run the literal may still be closed by later text, so it is
          // checked only once the element ends. The content has to be scanned first, since sub
          // must stand at its last byte.
          if (lt != std::string_view::npos) {
            if (const char* why = openLiteral(c.sub, *lang)) {
              r.error = std::string(why) + " at </" + std::string(name) + ">";
              return r;
            }
          }
        } else {
          out.append(s.substr(i, end - i));
        }
        i = end;
        // All of s is used up and the state stays, so the next run continues the same content.
        if (lt == std::string_view::npos) break;
        // The end tag is written in its own letter case up to its name. TagName then holds the
        // whole name, and the next character ends it: for "</SCRIPT>" the ">" leads through
        // closeTag to Text.
        out.append(s.substr(lt, 2 + name.size()));
        i = lt + 2 + name.size();
        c = Context{};
        c.state = State::TagName;
        c.endTag = true;
        c.name = name;
        break;
      }
      case State::Json:
        if (!appendScript(c, Lang::Json, s.substr(i), out, r.error)) return r;
        i = s.size();
        break;
      case State::Comment:
        // Both endings close a comment in HTML. The state can last over several runs, and sinkFor
        // drops the values that stand between them.
        if (s.substr(i).starts_with("-->")) {
          i += 3;
          c.state = State::Text;
        } else if (s.substr(i).starts_with("--!>")) {
          i += 4;
          c.state = State::Text;
        } else {
          ++i;
        }
        break;
      case State::Declaration:
        if (ch == '>') c.state = State::Text;
        out.push_back(ch);
        ++i;
        break;
    }
  }
  return r;
}

namespace {

// How a value inside script, style or JSON is written, and the place after it.
[[nodiscard]] std::optional<Sink> inScript(Context& c, Sink s, std::string& why) {
  ScriptContext& sc = c.sub;
  // Callers come here only in states where langOf has a value.
  const Lang lang = *langOf(c);
  // The backslash would act on the first character of the escaped value and undo its escaping.
  if (sc.escaped) {
    why = "value right after a backslash";
    return std::nullopt;
  }
  if (lang == Lang::Css) {
    switch (sc.css) {
      case Css::Plain: s.kind = ValueKind::Style; return s;
      case Css::DqString:
      case Css::SqString: s.kind = ValueKind::CssString; return s;
      case Css::Comment: s.kind = ValueKind::Dropped; return s;
    }
  }
  if (lang == Lang::Json) {
    // Outside a string the value has to be a whole JSON value, inside one only string content. sub
    // needs no change either way.
    s.kind = sc.js == Js::Expr ? ValueKind::Json : ValueKind::JsonString;
    return s;
  }
  switch (sc.js) {
    case Js::Expr:
      s.kind = ValueKind::Script;
      // The value is written as a complete operand, so a slash after it divides: in `{{.N}} / 2`
      // it must not open a regular expression. The word before the value no longer counts for that
      // either.
      sc.slash = Slash::Div;
      sc.word.clear();
      sc.lineStart = false;
      return s;
    case Js::DqString:
    case Js::SqString: s.kind = ValueKind::JsString; return s;
    case Js::Regexp:
    case Js::RegexpClass:
      s.kind = ValueKind::JsRegexp;
      // A value that opens the expression is marked, since an empty one in `/{{.X}}/` would leave
      // "//", a line comment. Clearing regexpEmpty means that of two adjacent values only the
      // first is marked.
      s.regexpStart = sc.regexpEmpty;
      sc.regexpEmpty = false;
      return s;
    case Js::LineComment:
    case Js::BlockComment: s.kind = ValueKind::Dropped; return s;
    case Js::Template: why = "value inside a JS template literal"; return std::nullopt;
  }
  return s;
}

}  // namespace

// Where a value may stand, and how it is escaped there. A value in a tag name, an
// attribute name or a markup declaration has no safe form: that is a parse error.
std::optional<Sink> sinkFor(Context& c, std::string& why) {
  Sink s;
  switch (c.state) {
    case State::Text: s.elements = true; return s;
    case State::Rcdata: return s;
    case State::Script:
    case State::Style:
    case State::Json: return inScript(c, s, why);
    case State::Comment: s.kind = ValueKind::Dropped; return s;
    case State::BeforeAttrValue:
      // In `<a title={{.T}} href="/">` no literal character has opened the value, so that is done
      // here as scan does it. Otherwise scan would skip the blank after the value and take "href="
      // for the title.
      s.startsAttr = true;
      c.state = State::AttrValue;
      c.quote = Quote::None;
      c.sub = ScriptContext{};
      [[fallthrough]];
    case State::AttrValue:
      // Recorded for script and style attributes too: inScript sets only the kind, and the script
      // and CSS escapers leave entity escaping to be done.
      s.place = c.quote == Quote::None ? Place::UnquotedAttr : Place::QuotedAttr;
      switch (c.attr) {
        case AttrKind::Normal: s.kind = ValueKind::Html; return s;
        case AttrKind::Url: s.kind = ValueKind::Url; return s;
        case AttrKind::Script:
        case AttrKind::Style: return inScript(c, s, why);
        case AttrKind::Unknown: why = "value in an attribute whose name depends on a branch"; return std::nullopt;
      }
      break;
    case State::BeforeAttrName:
    case State::AttrName:
    case State::AfterAttrName: why = "value in an attribute name"; return std::nullopt;
    default: break;
  }
  why = "value inside a tag name or markup declaration";
  return std::nullopt;
}

// A control action may not split a tag's name or a declaration, as the branches could then make
// different tags. Text that stops right after a "<" is refused as well, since it is still in
// TagOpen.
bool controlAllowed(State s) {
  return s != State::TagOpen && s != State::EndTagOpen && s != State::TagName && s != State::Declaration;
}

// Returns why a branch may not end at end, or nullptr when it may. In a script, `{{if
// .X}}'a{{end}}` opens a string that it does not close and is refused; in `'{{if .X}}a{{end}}'`
// the string was open at start and is left as it was, which is fine.
const char* branchLeavesLiteral(const Context& start, const Context& end) {
  std::optional<Lang> lang = langOf(end);
  if (!lang) return nullptr;
  const ScriptContext& e = end.sub;
  bool inLiteral = e.js != Js::Expr || e.css != Css::Plain || e.escaped || !e.braces.empty();
  if (!inLiteral || (start.state == end.state && langOf(start) == lang && sameScript(start.sub, e))) return nullptr;
  if (const char* why = openLiteral(e, *lang)) return why;
  return "branch ends inside a comment";
}

// The reason a template may not stop at c, or nullptr. Only script, style and JSON positions are
// judged; for other states the answer is nullptr.
const char* cannotEnd(const Context& c) {
  std::optional<Lang> lang = langOf(c);
  return lang ? openLiteral(c.sub, *lang) : nullptr;
}

}  // namespace tarn::render
