#include "templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "escape.h"
#include "log.h"

namespace tarn {
namespace {

// ---------------------------------------------------------------------------------------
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
};

[[nodiscard]] bool sameContext(const Context& a, const Context& b) {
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

[[nodiscard]] bool betweenAttributes(State s) {
  return s == State::BeforeAttrName || s == State::AttrName || s == State::AfterAttrName;
}

// The context after an {{if}} whose branches ended in a and b. Branches that differ only
// in an attribute left open (`{{if .X}}checked{{end}}`) join with its name unknown, so
// that a value later given to that attribute is refused rather than escaped wrongly.
[[nodiscard]] std::optional<Context> join(const Context& a, const Context& b) {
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

[[nodiscard]] bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
[[nodiscard]] bool isAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
[[nodiscard]] char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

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
  c.name.assign(1, lower(first));
  c.nameUnknown = false;
}

// The literal text of a template as it is written out, and where in it the last
// attribute value began (npos when none began).
struct Scanned {
  std::string out;
  size_t attrStart = std::string::npos;
};

// Follows the HTML of literal text s from c, leaving c at the context after it.
[[nodiscard]] Scanned scan(Context& c, std::string_view s) {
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
        if (isAlpha(ch)) {
          c = Context{};
          c.state = State::TagName;
          c.name.assign(1, lower(ch));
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
        if (isAlpha(ch)) {
          c = Context{};
          c.state = State::TagName;
          c.endTag = true;
          c.name.assign(1, lower(ch));
        } else if (ch == '>') {
          c.state = State::Text;
        } else {
          c.state = State::Declaration;
        }
        out.push_back(ch);
        ++i;
        break;
      case State::TagName:
        if (isSpace(ch) || ch == '/' || ch == '>') {
          c.element = c.endTag ? Element::Other : elementOf(c.name);
          c.name.clear();
          c.state = State::BeforeAttrName;
          if (ch == '>') closeTag(c);
        } else {
          c.name.push_back(lower(ch));
        }
        out.push_back(ch);
        ++i;
        break;
      case State::BeforeAttrName:
        if (ch == '>') closeTag(c);
        else if (!isSpace(ch) && ch != '/') startAttrName(c, ch);
        out.push_back(ch);
        ++i;
        break;
      case State::AttrName:
      case State::AfterAttrName:
        if (isSpace(ch)) {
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
          c.name.push_back(lower(ch));
        } else {
          startAttrName(c, ch);
        }
        out.push_back(ch);
        ++i;
        break;
      case State::BeforeAttrValue:
        if (isSpace(ch)) {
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
            (c.quote == Quote::None && isSpace(ch))) {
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
            equalsIgnoringCase(s.substr(i + 2, name.size()), name) &&
            (isSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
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

// ---------------------------------------------------------------------------------------
// The parse tree.

enum class ValueKind : unsigned char { Html, Url, Script, Style, Dropped };
enum class Place : unsigned char { Body, QuotedAttr, UnquotedAttr };

// How one value is escaped: decided from the context of the action.
struct Sink {
  ValueKind kind = ValueKind::Html;
  Place place = Place::Body;
  bool startsAttr = false;  // the value opens an unquoted attribute value
};

enum class Test : unsigned char { Field, First, Last };

struct Node {
  enum class Kind : unsigned char { Text, Value, If, Range };
  Kind kind = Kind::Text;
  std::string text;                      // Text: the output; others: the field name
  size_t attrStart = std::string::npos;  // Text: where an attribute value began in text
  Sink sink;                             // Value
  Test test = Test::Field;               // If
  bool negate = false;                   // If
  std::vector<Node> body, alt;           // If, Range: the branches
};

}  // namespace

struct ParsedTemplate {
  std::vector<Node> nodes;
};

namespace {

constexpr int kMaxNesting = 100;

struct Token {
  bool action = false;
  std::string text;
  int line = 1;
};

[[nodiscard]] std::string atLine(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

[[nodiscard]] std::string_view trimLeft(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  return s.substr(n);
}

// Splits source into literal text and actions; comments and the white space that "{{-"
// and "-}}" trim are dropped, so the text on either side of them joins up.
[[nodiscard]] bool lex(std::string_view source, std::vector<Token>& tokens, std::string& error) {
  size_t pos = 0;
  int line = 1;
  bool trimNext = false;
  auto addText = [&](std::string_view t) {
    if (t.empty()) return;
    if (tokens.empty() || tokens.back().action) tokens.push_back(Token{false, {}, line});
    tokens.back().text.append(t);
  };
  auto countLines = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) line += source[k] == '\n';
  };
  while (true) {
    size_t open = source.find("{{", pos);
    std::string_view literal = source.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trimNext) literal = trimLeft(literal);
    addText(literal);
    if (open == std::string_view::npos) return true;
    countLines(pos, open);
    size_t p = open + 2;
    if (p < source.size() && source[p] == '-') {
      ++p;
      if (!tokens.empty() && !tokens.back().action) {
        std::string& t = tokens.back().text;
        while (!t.empty() && isSpace(t.back())) t.pop_back();
        if (t.empty()) tokens.pop_back();
      }
    }
    size_t q = p;
    while (q < source.size() && isSpace(source[q])) ++q;
    if (source.substr(q).starts_with("/*")) {
      size_t endComment = source.find("*/", q + 2);
      if (endComment == std::string_view::npos) {
        error = atLine(line, "unclosed comment");
        return false;
      }
      size_t r = endComment + 2;
      while (r < source.size() && isSpace(source[r])) ++r;
      trimNext = r < source.size() && source[r] == '-';
      if (trimNext) ++r;
      if (!source.substr(r).starts_with("}}")) {
        error = atLine(line, "comment not closed by \"*/}}\"");
        return false;
      }
      countLines(open, r);
      pos = r + 2;
      continue;
    }
    size_t close = source.find("}}", p);
    if (close == std::string_view::npos) {
      error = atLine(line, "unclosed action");
      return false;
    }
    std::string_view content = source.substr(p, close - p);
    trimNext = !content.empty() && content.back() == '-';
    if (trimNext) content.remove_suffix(1);
    tokens.push_back(Token{true, std::string(content), line});
    countLines(open, close);
    pos = close + 2;
  }
}

[[nodiscard]] std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) w.push_back(s.substr(start, i - start));
  }
  return w;
}

// ".Name" with Name an identifier.
[[nodiscard]] bool isField(std::string_view w) {
  if (w.size() < 2 || w[0] != '.') return false;
  for (size_t i = 1; i < w.size(); ++i) {
    char c = w[i];
    bool ok = isAlpha(c) || c == '_' || (i > 1 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Where a value may stand, and how it is escaped there. A value in a tag name, an
// attribute name or a markup declaration has no safe form: that is a parse error.
[[nodiscard]] std::optional<Sink> sinkFor(Context& c, std::string& why) {
  Sink s;
  switch (c.state) {
    case State::Text:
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

[[nodiscard]] bool controlAllowed(State s) {
  return s != State::TagOpen && s != State::EndTagOpen && s != State::TagName && s != State::Declaration;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  [[nodiscard]] bool parse(std::vector<Node>& nodes, std::string& error) {
    Context ctx;
    Stop stop = Stop::Eof;
    if (!parseList(nodes, ctx, 0, 0, stop)) {
      error = std::move(error_);
      return false;
    }
    if (stop != Stop::Eof) {
      error = atLine(tokens_[next_ - 1].line,
                     stop == Stop::Else ? "{{else}} outside {{if}} or {{range}}" : "{{end}} without {{if}} or {{range}}");
      return false;
    }
    return true;
  }

 private:
  enum class Stop { Eof, Else, End };

  bool fail(int line, std::string_view what) {
    error_ = atLine(line, what);
    return false;
  }

  // Parses nodes until {{else}}, {{end}} or the end of the tokens, following the HTML
  // context along in ctx. ranges counts the enclosing {{range}}s, for $first and $last.
  bool parseList(std::vector<Node>& out, Context& ctx, int ranges, int depth, Stop& stop) {
    if (depth > kMaxNesting) return fail(next_ ? tokens_[next_ - 1].line : 1, "actions nested too deep");
    while (next_ < tokens_.size()) {
      const Token& tok = tokens_[next_++];
      if (!tok.action) {
        Scanned s = scan(ctx, tok.text);
        if (!s.out.empty() || s.attrStart != std::string::npos) {
          Node n;
          n.text = std::move(s.out);
          n.attrStart = s.attrStart;
          out.push_back(std::move(n));
        }
        continue;
      }
      std::vector<std::string_view> w = words(tok.text);
      if (w.empty()) return fail(tok.line, "empty action");
      if (w.size() == 1 && w[0] == "else") {
        stop = Stop::Else;
        return true;
      }
      if (w.size() == 1 && w[0] == "end") {
        stop = Stop::End;
        return true;
      }
      if (w.size() == 1 && isField(w[0])) {
        std::string why;
        std::optional<Sink> sink = sinkFor(ctx, why);
        if (!sink) return fail(tok.line, why);
        Node n;
        n.kind = Node::Kind::Value;
        n.text = w[0].substr(1);
        n.sink = *sink;
        out.push_back(std::move(n));
        continue;
      }
      bool isIf = w[0] == "if" && (w.size() == 2 || (w.size() == 3 && w[1] == "not"));
      bool isRange = w[0] == "range" && w.size() == 2 && isField(w[1]);
      if (!isIf && !isRange) return fail(tok.line, "unknown action {{" + std::string(trimLeft(tok.text)) + "}}");
      if (!controlAllowed(ctx.state)) return fail(tok.line, "action inside a tag name or markup declaration");
      Node n;
      n.kind = isIf ? Node::Kind::If : Node::Kind::Range;
      std::string_view subject = w.back();
      if (isIf) {
        n.negate = w.size() == 3;
        if (subject == "$first" || subject == "$last") {
          if (ranges == 0) return fail(tok.line, std::string(subject) + " outside {{range}}");
          n.test = subject == "$first" ? Test::First : Test::Last;
        } else if (!isField(subject)) {
          return fail(tok.line, "unknown action {{" + std::string(trimLeft(tok.text)) + "}}");
        }
      }
      if (n.test == Test::Field) n.text = subject.substr(1);
      const char* what = isIf ? "{{if}}" : "{{range}}";
      int inner = ranges + (isRange ? 1 : 0);
      Context start = ctx;
      Context bodyEnd = start;
      Stop s = Stop::Eof;
      if (!parseList(n.body, bodyEnd, inner, depth + 1, s)) return false;
      if (s == Stop::Eof) return fail(tok.line, std::string(what) + " without {{end}}");
      Context altEnd = start;
      if (s == Stop::Else) {
        // The else part of a range runs outside the loop, where $first and $last mean nothing.
        if (!parseList(n.alt, altEnd, ranges, depth + 1, s)) return false;
        if (s != Stop::End) return fail(tok.line, std::string(what) + (s == Stop::Else ? " with a second {{else}}" : " without {{end}}"));
      }
      if (isRange) {
        // The body may run many times in a row, so it must end where it began.
        if (!sameContext(bodyEnd, start) || !sameContext(altEnd, start))
          return fail(tok.line, "{{range}} ends in another HTML context than it begins");
      } else {
        std::optional<Context> joined = join(bodyEnd, altEnd);
        if (!joined) return fail(tok.line, "branches of {{if}} end in different HTML contexts");
        ctx = std::move(*joined);
      }
      out.push_back(std::move(n));
    }
    stop = Stop::Eof;
    return true;
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// Rendering.

// A value in a URL attribute, given what the attribute holds so far. After a "?" or "#"
// the value is one query component; before it, the URL so far with the value must not
// take on an unsafe scheme (so "java" then "script:" cannot join up to one).
[[nodiscard]] std::string urlPiece(std::string_view soFar, std::string_view v) {
  if (soFar.find_first_of("?#") != std::string_view::npos) return escapeUrlQueryComponent(v);
  std::string whole(soFar);
  whole.append(v);
  if (!urlSchemeIsSafe(whole)) return "#";
  return normalizeUrl(v);
}

[[nodiscard]] std::string escapeFor(const Sink& s, std::string_view v, std::string_view attrSoFar) {
  std::string raw;
  switch (s.kind) {
    case ValueKind::Dropped: return {};
    case ValueKind::Html: return s.place == Place::UnquotedAttr ? escapeHtmlUnquotedAttr(v) : escapeHtmlText(v);
    case ValueKind::Url: raw = urlPiece(attrSoFar, v); break;
    case ValueKind::Script: raw = escapeJsString(v); break;
    case ValueKind::Style: raw = filterCssValue(v); break;
  }
  switch (s.place) {
    case Place::Body: return raw;
    case Place::QuotedAttr: return escapeHtmlText(raw);
    case Place::UnquotedAttr: return escapeHtmlUnquotedAttr(raw);
  }
  return raw;
}

struct Position {
  size_t index, count;
};

class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {}

  // Writes nodes with record rec; false when a field is missing or of the wrong kind.
  bool run(const std::vector<Node>& nodes, const TemplateRecord& rec, const Position* pos) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          if (n.attrStart != std::string::npos) attrStart_ = out_.size() + n.attrStart;
          out_ += n.text;
          break;
        case Node::Kind::Value:
          if (!writeValue(n, rec)) return false;
          break;
        case Node::Kind::If: {
          bool truth = false;
          if (n.test == Test::First) {
            truth = pos && pos->index == 0;
          } else if (n.test == Test::Last) {
            truth = pos && pos->index + 1 == pos->count;
          } else {
            const TemplateField* f = rec.find(n.text);
            if (!f) return false;
            truth = f->value.truthy();
          }
          if (!run(truth != n.negate ? n.body : n.alt, rec, pos)) return false;
          break;
        }
        case Node::Kind::Range: {
          const TemplateField* f = rec.find(n.text);
          if (!f || f->value.kind != TemplateValue::Kind::List) return false;
          const std::vector<TemplateRecord>& list = f->value.list;
          if (list.empty() && !run(n.alt, rec, pos)) return false;
          for (size_t i = 0; i < list.size(); ++i) {
            Position here{i, list.size()};
            if (!run(n.body, list[i], &here)) return false;
          }
          break;
        }
      }
    }
    return true;
  }

 private:
  bool writeValue(const Node& n, const TemplateRecord& rec) {
    const TemplateField* f = rec.find(n.text);
    if (!f) return false;
    std::string_view v;
    switch (f->value.kind) {
      case TemplateValue::Kind::Bool: v = f->value.flag ? "true" : "false"; break;
      case TemplateValue::Kind::Text: v = f->value.text; break;
      case TemplateValue::Kind::List: return false;
    }
    if (n.sink.startsAttr) attrStart_ = out_.size();
    std::string_view soFar;
    if (n.sink.kind == ValueKind::Url && attrStart_ <= out_.size())
      soFar = std::string_view(out_).substr(attrStart_);
    out_ += escapeFor(n.sink, v, soFar);
    // An empty unquoted value would let the text after it become the value.
    if (n.sink.place == Place::UnquotedAttr && out_.size() == attrStart_) out_ += kInertWord;
    return true;
  }

  std::string& out_;
  size_t attrStart_ = 0;
};

// Owns one file descriptor; closes it on every way out.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

[[nodiscard]] std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads at most kMaxTemplateBytes of a regular file. O_NONBLOCK keeps a FIFO from
// blocking the open; fstat then refuses it and every other irregular file.
[[nodiscard]] bool readTemplateFile(const std::string& path, std::string& out, std::string& reason) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    reason = errnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    reason = errnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  constexpr const char* kTooLarge = "larger than 8 MiB";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxTemplateBytes) {
    reason = kTooLarge;
    return false;
  }
  // One byte more than the bound is asked for, to notice a file that grew since fstat.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got <= kMaxTemplateBytes) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, kMaxTemplateBytes + 1));
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = errnoText(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxTemplateBytes) {
    reason = kTooLarge;
    return false;
  }
  out.resize(got);
  return true;
}

}  // namespace

std::shared_ptr<const ParsedTemplate> parseTemplate(std::string_view source, std::string& error) {
  std::vector<Token> tokens;
  if (!lex(source, tokens, error)) return nullptr;
  auto t = std::make_shared<ParsedTemplate>();
  Parser parser(std::move(tokens));
  if (!parser.parse(t->nodes, error)) return nullptr;
  return t;
}

bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out) {
  Renderer r(out);
  return r.run(t.nodes, record, nullptr);
}

void renderTemplate(ResponseWriter& w, const std::string& path, const TemplateRecord& record) {
  std::string source, error;
  if (!readTemplateFile(path, source, error)) {
    logLine("template " + path + ": " + error);
    w.fail();
    return;
  }
  std::shared_ptr<const ParsedTemplate> t = parseTemplate(source, error);
  if (!t) {
    logLine("template " + path + ": " + error);
    w.fail();
    return;
  }
  std::string out;
  (void)renderParsed(*t, record, out);  // a render that stops early keeps its output
  w.write(out);
}

}  // namespace tarn
