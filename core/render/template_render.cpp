// Rendering a parse tree with a record: each value escaped as its sink says.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "render/escape.h"
#include "render/template_tree.h"
#include "render/templates.h"

namespace tarn {
namespace {

using namespace render;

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
    case ValueKind::JsString: raw = escapeJsStringContent(v); break;
    case ValueKind::JsRegexp:
      raw = escapeJsRegexpContent(v);
      // "//" would start a comment where the expression was to be.
      if (raw.empty() && s.regexpStart) raw = "(?:)";
      break;
    case ValueKind::Style: raw = filterCssValue(v); break;
    case ValueKind::CssString: raw = escapeCssStringContent(v); break;
    case ValueKind::Json:
      raw.push_back('"');
      raw += escapeJsonStringContent(v);
      raw.push_back('"');
      return raw;
    case ValueKind::JsonString: return escapeJsonStringContent(v);
  }
  switch (s.place) {
    case Place::Body: return raw;
    case Place::QuotedAttr: return escapeHtmlText(raw);
    case Place::UnquotedAttr: return escapeHtmlUnquotedAttr(raw);
  }
  return raw;
}

// The marks of a text as sorted, disjoint byte ranges on code-point boundaries: a range
// that splits a code point takes in all of it, so a mark never cuts a character.
[[nodiscard]] std::vector<MarkRange> markSpans(std::string_view text, std::vector<MarkRange> marks) {
  std::vector<size_t> starts;  // the byte offset of every code point, then the end
  for (size_t at = 0; at < text.size(); at += decodeAt(text, at).length) starts.push_back(at);
  starts.push_back(text.size());
  auto floorStart = [&](size_t b) { return *std::prev(std::upper_bound(starts.begin(), starts.end(), b)); };
  auto ceilStart = [&](size_t b) { return *std::lower_bound(starts.begin(), starts.end(), b); };
  std::vector<MarkRange> spans;
  for (MarkRange m : marks) {
    m.end = ceilStart(std::min(m.end, text.size()));
    m.begin = floorStart(std::min(m.begin, text.size()));
    if (m.begin < m.end) spans.push_back(m);
  }
  std::sort(spans.begin(), spans.end(), [](const MarkRange& a, const MarkRange& b) { return a.begin < b.begin; });
  std::vector<MarkRange> merged;
  for (const MarkRange& m : spans) {
    if (!merged.empty() && m.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, m.end);
    else
      merged.push_back(m);
  }
  return merged;
}

// A marked text in HTML text: each piece escaped on its own, so no mark lands inside a
// character reference, and the only markup is the <mark> written here.
[[nodiscard]] std::string markedHtml(std::string_view text, const std::vector<MarkRange>& marks) {
  std::string out;
  size_t at = 0;
  for (const MarkRange& m : markSpans(text, marks)) {
    out += escapeHtmlText(text.substr(at, m.begin - at));
    out += "<mark>";
    out += escapeHtmlText(text.substr(m.begin, m.end - m.begin));
    out += "</mark>";
    at = m.end;
  }
  out += escapeHtmlText(text.substr(at));
  return out;
}

struct Position {
  size_t index, count;
};

class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {}

  // Writes nodes with record rec; false when a field is missing or of the wrong kind,
  // with reason() saying which.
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
            if (!f) return stop(n.text, "is not in the record");
            truth = f->value.truthy();
          }
          if (!run(truth != n.negate ? n.body : n.alt, rec, pos)) return false;
          break;
        }
        case Node::Kind::Range: {
          const TemplateField* f = rec.find(n.text);
          if (!f) return stop(n.text, "is not in the record");
          if (f->value.kind != TemplateValue::Kind::List) return stop(n.text, "is no list to range over");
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

  [[nodiscard]] const std::string& reason() const { return reason_; }

 private:
  bool stop(std::string_view field, std::string_view why) {
    reason_ = "field .";
    reason_.append(field).append(" ").append(why);
    return false;
  }

  bool writeValue(const Node& n, const TemplateRecord& rec) {
    const TemplateField* f = rec.find(n.text);
    if (!f) return stop(n.text, "is not in the record");
    std::string_view v;
    switch (f->value.kind) {
      case TemplateValue::Kind::Bool: v = f->value.flag ? "true" : "false"; break;
      case TemplateValue::Kind::Text: v = f->value.text; break;
      case TemplateValue::Kind::Marked:
        if (n.sink.kind == ValueKind::Html && n.sink.place == Place::Body && n.sink.elements) {
          out_ += markedHtml(f->value.text, f->value.marks);
          return true;
        }
        v = f->value.text;
        break;
      case TemplateValue::Kind::List: return stop(n.text, "is a list, which cannot be written");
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
  std::string reason_;
};

}  // namespace

bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out) {
  std::string reason;
  return renderParsed(t, record, out, reason);
}

bool renderParsed(const ParsedTemplate& t, const TemplateRecord& record, std::string& out, std::string& reason) {
  Renderer r(out);
  if (r.run(t.nodes, record, nullptr)) return true;
  reason = r.reason();
  return false;
}

}  // namespace tarn
