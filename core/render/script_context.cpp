/*
 * Follows the literal text of a template byte by byte and moves a ScriptContext along, so that the
 * place reached at the end of one piece is where the next piece starts. scanScript picks the
 * reader by language: JsScanner for script, scanCss for style, scanJson for JSON. The first two
 * also record comments as offsets into the piece just read, leaving the text itself untouched.
 * Where branches meet, sameScript must hold before joinScript merges their contexts, and a "/"
 * left ambiguous by that merge can make a later scan fail. openLiteral judges whether the text may
 * stop at the context reached.
 */
#include "render/script_context.h"

#include "base/ascii.h"

namespace tarn::render {
namespace {

// Words after which a "/" starts a regular expression, though they look like operands.
[[nodiscard]] bool regexpFollows(std::string_view w) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "instanceof", "in",   "of",
                                                "new",    "delete", "void",       "throw", "case",
                                                "do",     "else",   "yield",      "await"};
  for (std::string_view k : kWords)
    if (w == k) return true;
  return false;
}

// Bytes from 0x80 up count as word bytes, so a UTF-8 identifier is read as one word. The cast
// matters where char is signed, as such bytes would be negative there.
[[nodiscard]] bool isWordByte(char ch) {
  return isAsciiAlnum(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// U+2028 and U+2029 end a line in script as a line feed does.
[[nodiscard]] size_t lineBreakAt(std::string_view s, size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return 1;
  // substr shortens itself at the end of s, but s[i + 2] does not, hence the length test before
  // it.
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return 3;
  return 0;
}

// Made for one call of scanScript; whatever must outlast the piece is kept in c_. dropFrom_ is
// kNone except while a comment is open.
class JsScanner {
 public:
  JsScanner(ScriptContext& c, std::string_view s, std::vector<Drop>& drops) : c_(c), s_(s), drops_(drops) {}

  bool run(std::string& why) {
    // A comment carried over from the text before starts a leave-out at 0.
    if (c_.js == Js::LineComment || c_.js == Js::BlockComment) dropFrom_ = 0;
    while (i_ < s_.size()) {
      if (!step(why)) return false;
    }
    // A comment still open is dropped to the end with no replacement. If a later piece closes it,
    // the blank or line break is written there, so it appears once.
    if (dropFrom_ != kNone) drops_.push_back({dropFrom_, s_.size(), 0});
    return true;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void startComment(Js kind, size_t from, size_t skip) {
    c_.js = kind;
    c_.commentBroke = false;
    c_.word.clear();
    dropFrom_ = from;
    i_ += skip;
  }

  bool step(std::string& why) {
    const char ch = s_[i_];
    switch (c_.js) {
      case Js::Expr: return expr(ch, why);
      case Js::DqString:
      case Js::SqString:
        if (c_.escaped) c_.escaped = false;
        else if (ch == '\\') c_.escaped = true;
        else if (ch == (c_.js == Js::DqString ? '"' : '\'')) endOperand();
        ++i_;
        return true;
      case Js::Template:
        if (c_.escaped) {
          c_.escaped = false;
        } else if (ch == '\\') {
          c_.escaped = true;
        } else if (ch == '`') {
          endOperand();
        } else if (ch == '$' && s_.substr(i_ + 1, 1) == "{") {
          // Each "${" pushes its own count of open "{". In `${ {b:1} }` the count goes 0, 1, 0,
          // and the last "}" finds 0 and returns to the template text.
          c_.braces.push_back(0);
          c_.js = Js::Expr;
          c_.slash = Slash::Regexp;
          ++i_;
        }
        ++i_;
        return true;
      case Js::Regexp:
      case Js::RegexpClass:
        // Any byte after the opening "/" clears this, so it stays true only when the piece ends
        // right behind that "/". A "/" inside [...] does not close the expression, as in /[/]/.
        c_.regexpEmpty = false;
        if (c_.escaped) c_.escaped = false;
        else if (ch == '\\') c_.escaped = true;
        else if (c_.js == Js::Regexp && ch == '[') c_.js = Js::RegexpClass;
        else if (c_.js == Js::RegexpClass && ch == ']') c_.js = Js::Regexp;
        else if (c_.js == Js::Regexp && ch == '/') endOperand();  // flags read as a word
        ++i_;
        return true;
      case Js::LineComment:
        if (lineBreakAt(s_, i_)) {
          // The drop stops before the line break, which stays in the output and still separates
          // the statements around it.
          drops_.push_back({dropFrom_, i_, 0});
          dropFrom_ = kNone;
          c_.js = Js::Expr;
          c_.lineStart = true;
          return true;  // the line break itself is read as code
        }
        ++i_;
        return true;
      case Js::BlockComment:
        if (s_.substr(i_).starts_with("*/")) {
          i_ += 2;
          drops_.push_back({dropFrom_, i_, c_.commentBroke ? '\n' : ' '});
          dropFrom_ = kNone;
          c_.js = Js::Expr;
          if (c_.commentBroke) c_.lineStart = true;
          return true;
        }
        if (lineBreakAt(s_, i_)) c_.commentBroke = true;
        ++i_;
        return true;
    }
    return true;
  }

  // Closes a string, template literal or regular expression. Each is a complete operand, so a "/"
  // after it divides.
  void endOperand() {
    c_.js = Js::Expr;
    c_.slash = Slash::Div;
    c_.escaped = false;
    c_.word.clear();
  }

  bool expr(char ch, std::string& why) {
    // Must come before the word test: U+2028 and U+2029 begin with 0xE2, which isWordByte would
    // accept.
    if (size_t n = lineBreakAt(s_, i_)) {
      c_.word.clear();
      c_.lineStart = true;
      i_ += n;
      return true;
    }
    if (isAsciiSpace(ch)) {
      c_.word.clear();
      ++i_;
      return true;
    }
    // Kept before it is cleared, because "-->" opens a comment only when nothing but white space
    // came before it on the line.
    const bool lineStart = c_.lineStart;
    c_.lineStart = false;
    if (isWordByte(ch)) {
      // The cap bounds the memory used and cannot produce a false match, as every keyword in the
      // list is shorter than 16. The test is repeated per byte: "in" gives Regexp, then "int"
      // turns it back to Div.
      if (c_.word.size() < 16) c_.word.push_back(ch);
      c_.slash = regexpFollows(c_.word) ? Slash::Regexp : Slash::Div;
      ++i_;
      return true;
    }
    c_.word.clear();
    std::string_view rest = s_.substr(i_);
    switch (ch) {
      case '"': c_.js = Js::DqString; break;
      case '\'': c_.js = Js::SqString; break;
      case '`': c_.js = Js::Template; break;
      case '/':
        if (rest.starts_with("//")) return startComment(Js::LineComment, i_, 2), true;
        if (rest.starts_with("/*")) return startComment(Js::BlockComment, i_, 2), true;
        // Unknown comes from joinScript and does harm only if "/" is the next token; a word or
        // other punctuation sets slash afresh.
        if (c_.slash == Slash::Unknown) {
          why = "\"/\" in script whose meaning depends on a branch";
          return false;
        }
        if (c_.slash == Slash::Regexp) {
          c_.js = Js::Regexp;
          c_.regexpEmpty = true;
        } else {
          // A division needs an operand next, so in "a / /b/" the second "/" opens a regular
          // expression.
          c_.slash = Slash::Regexp;
        }
        break;
      case '<':
        if (rest.starts_with("<!--")) return startComment(Js::LineComment, i_, 4), true;
        c_.slash = Slash::Regexp;
        break;
      case '-':
        if (lineStart && rest.starts_with("-->")) return startComment(Js::LineComment, i_, 3), true;
        c_.slash = Slash::Regexp;
        break;
      case ')':
      case ']': c_.slash = Slash::Div; break;
      case '{':
        if (!c_.braces.empty()) ++c_.braces.back();
        c_.slash = Slash::Regexp;
        break;
      case '}':
        if (!c_.braces.empty()) {
          if (c_.braces.back() == 0) {
            c_.braces.pop_back();
            c_.js = Js::Template;
          } else {
            --c_.braces.back();
          }
        }
        c_.slash = Slash::Regexp;
        break;
      default: c_.slash = Slash::Regexp; break;
    }
    ++i_;
    return true;
  }

  ScriptContext& c_;
  std::string_view s_;
  std::vector<Drop>& drops_;
  size_t i_ = 0;
  size_t dropFrom_ = kNone;
};

// Offsets in drops are relative to s, so a comment carried in from earlier text starts at 0.
// Backslashes inside a comment are not escapes.
void scanCss(ScriptContext& c, std::string_view s, std::vector<Drop>& drops) {
  size_t dropFrom = c.css == Css::Comment ? 0 : std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (c.escaped) {
      c.escaped = false;
      continue;
    }
    switch (c.css) {
      case Css::Plain:
        if (ch == '\\') c.escaped = true;
        else if (ch == '"') c.css = Css::DqString;
        else if (ch == '\'') c.css = Css::SqString;
        else if (ch == '/' && s.substr(i, 2) == "/*") {
          c.css = Css::Comment;
          dropFrom = i++;
        }
        break;
      case Css::DqString:
      case Css::SqString:
        // An unescaped line break ends a CSS string as its closing quote would.
        if (ch == '\\') c.escaped = true;
        else if (ch == (c.css == Css::DqString ? '"' : '\'') || ch == '\n' || ch == '\r' || ch == '\f')
          c.css = Css::Plain;
        break;
      case Css::Comment:
        if (ch == '*' && s.substr(i, 2) == "*/") {
          ++i;
          drops.push_back({dropFrom, i + 1, ' '});
          dropFrom = std::string_view::npos;
          c.css = Css::Plain;
        }
        break;
    }
  }
  if (dropFrom != std::string_view::npos) drops.push_back({dropFrom, s.size(), 0});
}

// Uses only the Expr and DqString states of js. No drops are recorded, as JSON has no comments.
void scanJson(ScriptContext& c, std::string_view s) {
  for (char ch : s) {
    if (c.js == Js::Expr) {
      if (ch == '"') c.js = Js::DqString;
    } else if (c.escaped) {
      c.escaped = false;
    } else if (ch == '\\') {
      c.escaped = true;
    } else if (ch == '"') {
      c.js = Js::Expr;
    }
  }
}

}  // namespace

bool scanScript(ScriptContext& c, Lang lang, std::string_view s, std::vector<Drop>& drops, std::string& why) {
  switch (lang) {
    case Lang::Js: return JsScanner(c, s, drops).run(why);
    case Lang::Css: scanCss(c, s, drops); return true;
    case Lang::Json: scanJson(c, s); return true;
  }
  return true;
}

// Braces must match in depth and in every count, or a later "}" would end a "${" in one branch and
// a block in the other.
bool sameScript(const ScriptContext& a, const ScriptContext& b) {
  return a.js == b.js && a.css == b.css && a.escaped == b.escaped && a.braces == b.braces;
}

// Takes the fields sameScript compares from a, so call it only when that holds. Branches ending in
// "x" and "x+" give Div and Regexp, hence Unknown. regexpEmpty and commentBroke hold if either
// branch set them, while lineStart needs both.
ScriptContext joinScript(const ScriptContext& a, const ScriptContext& b) {
  ScriptContext c = a;
  if (a.slash != b.slash) c.slash = Slash::Unknown;
  c.regexpEmpty = a.regexpEmpty || b.regexpEmpty;
  c.commentBroke = a.commentBroke || b.commentBroke;
  c.lineStart = a.lineStart && b.lineStart;
  if (a.word != b.word) c.word.clear();
  return c;
}

// Open braces in Expr mean the text is still inside a "${", even though no string is open.
const char* openLiteral(const ScriptContext& c, Lang lang) {
  if (lang == Lang::Css) {
    switch (c.css) {
      case Css::Plain: return c.escaped ? "style ends after a backslash" : nullptr;
      case Css::DqString:
      case Css::SqString: return "style ends inside a string";
      case Css::Comment: return "style ends inside a comment";
    }
    return nullptr;
  }
  switch (c.js) {
    case Js::Expr: return c.braces.empty() ? nullptr : "script ends inside a template literal";
    case Js::LineComment: return nullptr;  // the end of the script ends it
    case Js::DqString:
    case Js::SqString: return lang == Lang::Json ? "JSON ends inside a string" : "script ends inside a string";
    case Js::Template: return "script ends inside a template literal";
    case Js::Regexp:
    case Js::RegexpClass: return "script ends inside a regular expression";
    case Js::BlockComment: return "script ends inside a comment";
  }
  return nullptr;
}

}  // namespace tarn::render
