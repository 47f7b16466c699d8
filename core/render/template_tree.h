// The parse tree of a template: literal text already written out for its context,
// values with the escaping chosen for them, and the if and range branches. Internal
// to the template engine; immutable once parsed.
#pragma once

#include <string>
#include <vector>

#include "render/html_context.h"
#include "render/templates.h"

namespace tarn {
namespace render {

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

}  // namespace render

struct ParsedTemplate {
  std::vector<render::Node> nodes;
};

}  // namespace tarn
