// The dynamic value tree a template is rendered with: a record of named fields in
// order, each a bool, a text, a text with marked ranges or a list of records. View
// records convert to it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

struct TemplateField;

struct TemplateRecord {
  std::vector<TemplateField> fields;
  // The field of this name, or nullptr when the record lacks it.
  [[nodiscard]] const TemplateField* find(std::string_view name) const;
};

// Bytes [begin, end) of a marked text. The renderer widens a range that splits a
// code point to the whole code point.
struct MarkRange {
  size_t begin = 0, end = 0;
  bool operator==(const MarkRange&) const = default;
};

struct TemplateValue {
  // Marked: text whose ranges are wrapped in <mark> where the value lands in HTML text;
  // everywhere else it is the plain text.
  enum class Kind { Bool, Text, List, Marked };
  Kind kind = Kind::Text;
  bool flag = false;
  std::string text;
  std::vector<TemplateRecord> list;
  std::vector<MarkRange> marks;

  // Defined below TemplateField, which they need complete.
  [[nodiscard]] static TemplateValue of(bool b);
  [[nodiscard]] static TemplateValue of(std::string s);
  [[nodiscard]] static TemplateValue of(std::vector<TemplateRecord> l);
  [[nodiscard]] static TemplateValue marked(std::string s, std::vector<MarkRange> marks);
  // True for a true bool, a non-empty text, a non-empty list.
  [[nodiscard]] bool truthy() const;
};

struct TemplateField {
  std::string name;
  TemplateValue value;
};

inline TemplateValue TemplateValue::of(bool b) {
  TemplateValue v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

inline TemplateValue TemplateValue::of(std::string s) {
  TemplateValue v;
  v.kind = Kind::Text;
  v.text = std::move(s);
  return v;
}

inline TemplateValue TemplateValue::of(std::vector<TemplateRecord> l) {
  TemplateValue v;
  v.kind = Kind::List;
  v.list = std::move(l);
  return v;
}

inline TemplateValue TemplateValue::marked(std::string s, std::vector<MarkRange> marks) {
  TemplateValue v;
  v.kind = Kind::Marked;
  v.text = std::move(s);
  v.marks = std::move(marks);
  return v;
}

inline const TemplateField* TemplateRecord::find(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

inline bool TemplateValue::truthy() const {
  switch (kind) {
    case Kind::Bool: return flag;
    case Kind::Text:
    case Kind::Marked: return !text.empty();
    case Kind::List: return !list.empty();
  }
  return false;
}

}  // namespace tarn
