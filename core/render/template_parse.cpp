// Lexing and parsing of template source into the parse tree.
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "render/html_context.h"
#include "render/template_tree.h"
#include "render/templates.h"

namespace tarn {
namespace {

using namespace render;

// Bounds the recursion of parseList: the top list has depth 0 and each branch one more, so 100
// nested actions parse and the 101st fails.
constexpr int kMaxNesting = 100;

// An action's text excludes the braces and trim dashes. line is where the token was opened, so an
// error in a long text names its first line.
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
  while (n < s.size() && isAsciiSpace(s[n])) ++n;
  return s.substr(n);
}

// Splits source into literal text and actions; comments and the white space that "{{-"
// and "-}}" trim are dropped, so the text on either side of them joins up.
[[nodiscard]] bool lex(std::string_view source, std::vector<Token>& tokens, std::string& error) {
  size_t pos = 0;
  // The line at pos: each way through the loop counts the newlines of what it passes, once.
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
        while (!t.empty() && isAsciiSpace(t.back())) t.pop_back();
        // A token that was all white space goes away, so the parser never gets an empty text.
        if (t.empty()) tokens.pop_back();
      }
    }
    size_t q = p;
    while (q < source.size() && isAsciiSpace(source[q])) ++q;
    // Tested before the search for "}}", so a "}}" inside a comment does not end it.
    if (source.substr(q).starts_with("/*")) {
      size_t endComment = source.find("*/", q + 2);
      if (endComment == std::string_view::npos) {
        error = atLine(line, "unclosed comment");
        return false;
      }
      size_t r = endComment + 2;
      while (r < source.size() && isAsciiSpace(source[r])) ++r;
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
    // The first "}}" closes the action. The search starts after a left trim dash, so in "{{-}}"
    // that dash is not taken for a right one too; the content is empty, which the parser rejects.
    size_t close = source.find("}}", p);
    if (close == std::string_view::npos) {
      error = atLine(line, "unclosed action");
      return false;
    }
    std::string_view content = source.substr(p, close - p);
    trimNext = !content.empty() && content.back() == '-';
    if (trimNext) content.remove_suffix(1);
    // Pushed before the action's own newlines are counted, so it carries the line of its "{{".
    tokens.push_back(Token{true, std::string(content), line});
    countLines(open, close);
    pos = close + 2;
  }
}

// The words are views into s, so s must outlive them.
[[nodiscard]] std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isAsciiSpace(s[i])) ++i;
    if (i > start) w.push_back(s.substr(start, i - start));
  }
  return w;
}

// ".Name" with Name an identifier.
[[nodiscard]] bool isField(std::string_view w) {
  if (w.size() < 2 || w[0] != '.') return false;
  for (size_t i = 1; i < w.size(); ++i) {
    char c = w[i];
    // A digit may not come first: ".a1" is a field, ".1a" is not. Nor is ".a.b", as a second dot
    // is no identifier character.
    bool ok = isAsciiAlpha(c) || c == '_' || (i > 1 && isAsciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Recursive descent over the tokens. All levels of parseList share the cursor next_, which is not
// reset between calls of parse, so a Parser serves for one parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  [[nodiscard]] bool parse(std::vector<Node>& nodes, TemplateMode mode, std::string& error) {
    Context ctx;
    if (mode == TemplateMode::Json) ctx.state = State::Json;
    Stop stop = Stop::Eof;
    if (!parseList(nodes, ctx, 0, 0, stop)) {
      error = std::move(error_);
      return false;
    }
    if (const char* why = cannotEnd(ctx)) {
      error = atLine(tokens_.empty() ? 1 : tokens_.back().line, std::string(why) + " at the end of the template");
      return false;
    }
    if (stop != Stop::Eof) {
      // parseList has already stepped past the stray action, hence next_ - 1.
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
        if (!s.error.empty()) return fail(tok.line, s.error);
        // Text that scans to nothing still needs a node when an attribute value starts in it: the
        // renderer uses attrStart to find what the attribute holds so far.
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
        // The sink is settled here, from the context the text before has led to, and kept in the
        // node; rendering only applies it.
        std::optional<Sink> sink = sinkFor(ctx, why);
        if (!sink) return fail(tok.line, why);
        Node n;
        n.kind = Node::Kind::Value;
        n.text = w[0].substr(1);
        n.sink = *sink;
        out.push_back(std::move(n));
        continue;
      }
      // "{{if not}}" passes here with "not" as its subject, then fails below because that is no
      // field.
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
      // test keeps its default Field for a range and for an if on a field; $first and $last need
      // no name.
      if (n.test == Test::Field) n.text = subject.substr(1);
      const char* what = isIf ? "{{if}}" : "{{range}}";
      int inner = ranges + (isRange ? 1 : 0);
      Context start = ctx;
      const size_t bodyToken = next_;
      Context bodyEnd, altEnd;
      Stop s = Stop::Eof;
      // A range body may follow itself, so it is read again from the joined context
      // when it changes what a "/" in script means.
      for (int pass = 0; pass < 2; ++pass) {
        // A second pass starts over at the first body token with empty branches, or the nodes
        // would be there twice.
        next_ = bodyToken;
        n.body.clear();
        n.alt.clear();
        bodyEnd = start;
        if (!parseList(n.body, bodyEnd, inner, depth + 1, s)) return false;
        if (s == Stop::Eof) return fail(tok.line, std::string(what) + " without {{end}}");
        // Only a range whose body ends as it began but for the slash goes round again, with the
        // slash left open for the first and later elements alike.
        if (!isRange || !sameContext(bodyEnd, start) || bodyEnd.sub.slash == start.sub.slash) break;
        start.sub.slash = Slash::Unknown;
      }
      // Without an else part this stands for the path that skips the body. It is set after the
      // loop because start may have changed there.
      altEnd = start;
      if (s == Stop::Else) {
        // The else part of a range runs outside the loop, where $first and $last mean nothing.
        if (!parseList(n.alt, altEnd, ranges, depth + 1, s)) return false;
        if (s != Stop::End) return fail(tok.line, std::string(what) + (s == Stop::Else ? " with a second {{else}}" : " without {{end}}"));
      }
      for (const Context* end : {&bodyEnd, &altEnd})
        if (const char* why = branchLeavesLiteral(start, *end))
          return fail(tok.line, std::string(what) + " branch: " + why);
      if (isRange) {
        // The body may run many times in a row, so it must end where it began.
        if (!sameContext(bodyEnd, start) || !sameContext(altEnd, start))
          return fail(tok.line, "{{range}} ends in another HTML context than it begins");
      }
      std::optional<Context> joined = join(bodyEnd, altEnd);
      if (isRange && joined) joined = join(*joined, start);
      if (!joined) return fail(tok.line, "branches of {{if}} end in different HTML contexts");
      // The branches worked on copies, so ctx moves on only here, to a context that serves
      // whichever branch is rendered.
      ctx = std::move(*joined);
      out.push_back(std::move(n));
    }
    // Running out of tokens is no error here: the top level expects it, and an enclosing if or
    // range reports its missing {{end}}.
    stop = Stop::Eof;
    return true;
  }

  std::vector<Token> tokens_;
  // Index of the next token to read; the one before it is the last consumed, which gives error
  // lines.
  size_t next_ = 0;
  std::string error_;
};

}  // namespace

// On failure the partly built tree is discarded; on success error is left untouched.
std::shared_ptr<const ParsedTemplate> parseTemplate(std::string_view source, std::string& error, TemplateMode mode) {
  std::vector<Token> tokens;
  if (!lex(source, tokens, error)) return nullptr;
  auto t = std::make_shared<ParsedTemplate>();
  Parser parser(std::move(tokens));
  if (!parser.parse(t->nodes, mode, error)) return nullptr;
  return t;
}

}  // namespace tarn
