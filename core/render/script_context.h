// The lexical place inside script, style and JSON text: which string, regular
// expression, template literal or comment the literal text of a template has got to,
// so that a value there is escaped for that place and the template's own comments are
// left out. Pure. Internal to the template engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::render {

enum class Lang : unsigned char { Js, Css, Json };

enum class Js : unsigned char {
  Expr,          // between tokens (JSON: outside strings)
  DqString,      // "..."
  SqString,      // '...'
  Template,      // `...`, outside a ${...}
  Regexp,        // /.../
  RegexpClass,   // [...] inside a regular expression
  LineComment,   // // ... (and <!-- ... as script reads it)
  BlockComment,  // /* ... */
};

// What a "/" in an expression means: it depends on the token before it.
enum class Slash : unsigned char { Regexp, Div, Unknown };

enum class Css : unsigned char { Plain, DqString, SqString, Comment };

struct ScriptContext {
  Js js = Js::Expr;
  Slash slash = Slash::Regexp;
  Css css = Css::Plain;
  bool escaped = false;        // a backslash was just read inside a string or regexp
  bool regexpEmpty = false;    // the regular expression has no body yet
  bool commentBroke = false;   // the block comment holds a line break
  bool lineStart = true;       // only white space since the line began (for "-->")
  std::string word;            // the identifier or number being read, to tell keywords
  std::vector<uint16_t> braces;  // per open "${", the "{" open inside it
};

// A piece of scanned text that is not written out: a comment of the template, written
// as `with` (a blank or a line break, so that the tokens around stay apart) or nothing.
struct Drop {
  size_t from, to;
  char with = 0;
};

// Follows text s of language lang from c, noting each comment to leave out in drops.
// Returns false with why set where the text has no single reading (a "/" whose meaning
// depends on a branch).
[[nodiscard]] bool scanScript(ScriptContext& c, Lang lang, std::string_view s, std::vector<Drop>& drops,
                              std::string& why);

// Whether a and b are the same place, but for what joins cleanly (the meaning of "/").
[[nodiscard]] bool sameScript(const ScriptContext& a, const ScriptContext& b);

// a and b joined, for the end of branches that are sameScript.
[[nodiscard]] ScriptContext joinScript(const ScriptContext& a, const ScriptContext& b);

// Why the text cannot end in c (inside a string, regexp, template literal or block
// comment), or nullptr when it can.
[[nodiscard]] const char* openLiteral(const ScriptContext& c, Lang lang);

}  // namespace tarn::render
