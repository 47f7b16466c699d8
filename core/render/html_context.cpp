#include "render/html_context.h"

#include "base/ascii.h"

namespace tarn::render {

bool sameContext(const Context& a, const Context& b) {
  if (a.state != b.state) return false;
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
  if (sameContext(a, b)) return a;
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
  for (std::string_view part : {"src", "href", "url", "uri"})
    if (name.find(part) != std::string_view::npos) return AttrKind::Url;
  return AttrKind::Normal;
}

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

void startAttrName(Context& c, char first) {
  c.state = State::AttrName;
  c.name.assign(1, asciiLower(first));
  c.nameUnknown = false;
}

}  // namespace

// Follows the HTML of literal text s from c, leaving c at the context after it.
Scanned scan(Context& c, std::string_view s) {
  Scanned r;
  std::string& out = r.out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.state) {
      case State::Text:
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
          c.state = State::Declaration;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::TagName:
        if (isAsciiSpace(ch) || ch == '/' || ch == '>') {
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
          c.state = State::AfterAttrName;
        } else if (ch == '/') {
          c.state = State::BeforeAttrName;
          c.name.clear();
          c.nameUnknown = false;
        } else if (ch == '=') {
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
          r.attrStart = out.size() + 1;
        } else if (ch == '>') {
          closeTag(c);
        } else {
          c.state = State::AttrValue;
          c.quote = Quote::None;
          r.attrStart = out.size();
          continue;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::AttrValue:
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
        size_t after = i + 2 + name.size();
        if (ch == '<' && after < s.size() && s[i + 1] == '/' &&
            equalsIgnoringAsciiCase(s.substr(i + 2, name.size()), name) &&
            (isAsciiSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
          out.append(s.substr(i, after - i));
          i = after;
          c = Context{};
          c.state = State::TagName;
          c.endTag = true;
          c.name = name;
          break;
        }
        out.push_back(ch);
        ++i;
        break;
      }
      case State::Comment:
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

// Where a value may stand, and how it is escaped there. A value in a tag name, an
// attribute name or a markup declaration has no safe form: that is a parse error.
std::optional<Sink> sinkFor(Context& c, std::string& why) {
  Sink s;
  switch (c.state) {
    case State::Text: s.elements = true; return s;
    case State::Rcdata: return s;
    case State::Script: s.kind = ValueKind::Script; return s;
    case State::Style: s.kind = ValueKind::Style; return s;
    case State::Comment: s.kind = ValueKind::Dropped; return s;
    case State::BeforeAttrValue:
      s.startsAttr = true;
      c.state = State::AttrValue;
      c.quote = Quote::None;
      [[fallthrough]];
    case State::AttrValue:
      s.place = c.quote == Quote::None ? Place::UnquotedAttr : Place::QuotedAttr;
      switch (c.attr) {
        case AttrKind::Normal: s.kind = ValueKind::Html; return s;
        case AttrKind::Url: s.kind = ValueKind::Url; return s;
        case AttrKind::Script: s.kind = ValueKind::Script; return s;
        case AttrKind::Style: s.kind = ValueKind::Style; return s;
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

bool controlAllowed(State s) {
  return s != State::TagOpen && s != State::EndTagOpen && s != State::TagName && s != State::Declaration;
}

}  // namespace tarn::render
