#include "search/results.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/entities.h"
#include "base/text.h"
#include "search/words.h"

namespace tarn {
namespace {

constexpr int64_t kSnippetLength = 180;
constexpr int64_t kNotFound = -1;

// Positions may come from anywhere; the window arithmetic must not overflow.
int64_t addSaturated(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// Code-point position of the first occurrence of needle in text, or kNotFound. A byte
// search lands on a code point: either both texts are valid UTF-8, or the needle is
// ASCII, which no other code point contains.
int64_t codePointFind(std::string_view text, std::string_view needle) {
  const size_t hit = text.find(needle);
  if (hit == std::string_view::npos) return kNotFound;
  return static_cast<int64_t>(countCodePoints(text.substr(0, hit)));
}

// Byte range of code points start .. end-1 of s, with the edge rules of substr.
std::pair<size_t, size_t> substrBytes(std::string_view s, int64_t start, int64_t end) {
  size_t from = 0;
  int64_t number = 0;
  for (size_t at = 0; at < s.size(); ++number) {
    if (number == start) from = at;
    if (number == end) return {from, at};
    at += decodeAt(s, at).length;
  }
  return {from, s.size()};
}

// Byte range of the snippet in body: the window rules of bodySnippet.
std::pair<size_t, size_t> snippetBytes(std::string_view body, int64_t pos) {
  const int64_t starttext = pos > 31 ? pos - 25 : 0;
  const auto [winFrom, winTo] = substrBytes(body, starttext, addSaturated(starttext, kSnippetLength));
  const std::string_view ballparktext = body.substr(winFrom, winTo - winFrom);
  const int64_t posPeriod = addSaturated(addSaturated(starttext, codePointFind(ballparktext, ". ")), 1);
  const int64_t posSpace = addSaturated(starttext, codePointFind(ballparktext, " "));
  if (posPeriod < pos - starttext) return substrBytes(body, posPeriod, addSaturated(posPeriod, kSnippetLength));
  if (posSpace < pos) return substrBytes(body, posSpace, addSaturated(posSpace, kSnippetLength));
  return {winFrom, winTo};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether text (the body up to a cut) ends a sentence, so a cut there needs no "…".
bool endsSentence(std::string_view text) {
  text = trimBlanks(text);
  return text.empty() || text.back() == '.' || text.back() == '!' || text.back() == '?';
}

// s with every run of blanks as one space and none at either end.
std::string squeezeBlanks(std::string_view s) {
  std::string out;
  for (char c : trimBlanks(s)) {
    if (!isAsciiSpace(c))
      out.push_back(c);
    else if (!out.ends_with(' '))
      out.push_back(' ');
  }
  return out;
}

// Bytes an edge of the shown snippet may move to reach a word boundary.
constexpr size_t kWordReach = 40;

// The snippet's byte range with each edge that cuts a word moved to a boundary of that
// word: the start back to the word's start (the match may lie in that word), the end
// back before the word or on to its end, whichever is nearer. An edge stays where no
// boundary lies within kWordReach bytes. Blanks are ASCII, so every edge stays on a
// code point.
std::pair<size_t, size_t> wholeWords(std::string_view body, size_t from, size_t to) {
  auto cutsWord = [body](size_t at) {
    return at > 0 && at < body.size() && !isAsciiSpace(body[at - 1]) && !isAsciiSpace(body[at]);
  };
  if (cutsWord(from)) {
    size_t start = from;
    while (start > 0 && from - start < kWordReach && !isAsciiSpace(body[start - 1])) --start;
    if (start == 0 || isAsciiSpace(body[start - 1])) from = start;
  }
  if (to > from && cutsWord(to)) {
    size_t back = to, on = to;
    while (back > from && !isAsciiSpace(body[back - 1])) --back;
    while (on < body.size() && on - to < kWordReach && !isAsciiSpace(body[on])) ++on;
    const bool canExtend = on == body.size() || isAsciiSpace(body[on]);
    const bool canDrop = back > from && to - back <= kWordReach;
    if (canExtend && (!canDrop || on - to <= to - back))
      to = on;
    else if (canDrop)
      to = back;
  }
  return {from, to};
}

// Whether the code point ends a word, so that a word after it starts at a word start.
bool separatesWords(char32_t c) {
  if (c < 0x80) return !isAsciiAlnum(static_cast<char>(c));
  return c == 0xA0 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F);
}

}  // namespace

std::vector<MarkRange> markWords(std::string_view text, const std::vector<std::string>& words) {
  // The lower-cased text, with the byte offset of every code point in both texts:
  // lower-casing keeps the number of code points, not always their byte lengths.
  std::string lowered;
  std::vector<size_t> loweredAt, textAt;
  std::vector<char32_t> values;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = decodeAt(text, at);
    loweredAt.push_back(lowered.size());
    textAt.push_back(at);
    values.push_back(c.value);
    lowered += lowerSimple(text.substr(at, c.length));
    at += c.length;
  }
  loweredAt.push_back(lowered.size());
  textAt.push_back(text.size());
  std::vector<MarkRange> marks;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    for (size_t hit = lowered.find(word); hit != std::string::npos; hit = lowered.find(word, hit + 1)) {
      const auto first = std::lower_bound(loweredAt.begin(), loweredAt.end(), hit);
      const auto last = std::lower_bound(first, loweredAt.end(), hit + word.size());
      if (*first != hit || last == loweredAt.end() || *last != hit + word.size()) continue;
      const size_t k = static_cast<size_t>(first - loweredAt.begin());
      if (k > 0 && !separatesWords(values[k - 1])) continue;
      marks.push_back({textAt[k], textAt[static_cast<size_t>(last - loweredAt.begin())]});
    }
  }
  std::sort(marks.begin(), marks.end(), [](const MarkRange& a, const MarkRange& b) { return a.begin < b.begin; });
  return marks;
}

TextsToFind textsToFind(const SearchQuery& sq) {
  return {collapseApostrophes(lowerSimple(sq.queryNoQuotesOrFlags)),
          collapseApostrophes(lowerSimple(sq.requiredword)),
          collapseApostrophes(lowerSimple(sq.longestWord))};
}

int64_t locateMatch(std::string_view body, const SearchQuery& sq, const TextsToFind& find) {
  const std::string lowered = lowerSimple(body);
  int64_t pos;
  if (sq.exactMatch || (sq.numRequiredWords != 0 && sq.wordcount != 0)) {
    pos = codePointFind(lowered, find.stringtofind);
  } else {
    pos = codePointFind(lowered, sq.requiredword.empty() ? find.stringtofind : find.requiredwordtofind);
    if (pos == kNotFound) pos = codePointFind(lowered, find.longestWordtofind);
    if (pos == kNotFound && sq.wordcount > 1) {
      // The word beside the longest one: the first, unless the longest is the first.
      const size_t element = sq.longestwordelementnum > 0 ? 0 : 1;
      if (sq.longestwordelementnum >= 0 && element < sq.words.size())
        pos = codePointFind(lowered, lowerSimple(collapseApostrophes(sq.words[element])));
    }
  }
  return pos == kNotFound ? 0 : pos;
}

std::string bodySnippet(std::string_view body, int64_t pos) {
  const auto [from, to] = snippetBytes(body, pos);
  return std::string(body.substr(from, to - from));
}

std::string substr(std::string_view s, int64_t start, int64_t end) {
  const auto [from, to] = substrBytes(s, start, end);
  return std::string(s.substr(from, to - from));
}

std::string JSONRealEscapeString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t at = 0; at < value.size();) {
    const CodePoint c = decodeAt(value, at);
    at += c.length;
    switch (c.value) {
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c.value < 32 || c.value == 127)
          out.push_back(' ');
        else
          appendUtf8(out, c.value);  // an invalid byte decodes as U+FFFD
    }
  }
  return out;
}

MySQLResults makeResult(const std::vector<std::string>& columns, const SearchQuery& sq,
                        const TextsToFind& find, bool json, const std::vector<std::string>& highlight) {
  auto column = [&columns](size_t i) -> std::string_view {
    return i < columns.size() ? std::string_view(columns[i]) : std::string_view();
  };
  MySQLResults r;
  r.Id = column(0);
  r.Url = column(1);
  r.Title = decodeCharacterReferences(column(2));
  r.Description = decodeCharacterReferences(column(3));
  // The snippet is cut from the stored body, so a reference cut at its edge stays raw.
  const std::string_view body = column(4);
  const auto [from, to] = snippetBytes(body, locateMatch(body, sq, find));
  r.Body = decodeCharacterReferences(body.substr(from, to - from));
  if (!json) {
    // The page shows a repeated text once, whole words only, marks each cut inside a
    // sentence with "…" and the visitor's words with marks.
    const auto [shownFrom, shownTo] = wholeWords(body, from, to);
    const std::string shown = decodeCharacterReferences(body.substr(shownFrom, shownTo - shownFrom));
    const std::string snippet = squeezeBlanks(shown), description = squeezeBlanks(r.Description);
    r.DescriptionRepeated = !description.empty() && snippet.find(description) != std::string::npos;
    if (r.DescriptionRepeated || snippet.empty() || description.find(snippet) == std::string::npos) {
      r.Snippet = shownFrom > 0 && !endsSentence(body.substr(0, shownFrom)) ? "…" : "";
      r.Snippet += trimBlanks(shown);
      if (shownTo < body.size() && !endsSentence(body.substr(0, shownTo))) r.Snippet += "…";
    }
    r.TitleMarks = markWords(r.Title, highlight);
    r.DescriptionMarks = markWords(r.Description, highlight);
    r.SnippetMarks = markWords(r.Snippet, highlight);
  } else {
    r.Title = JSONRealEscapeString(r.Title);
    r.Description = JSONRealEscapeString(r.Description);
    r.Body = JSONRealEscapeString(r.Body);
    // An address with a control character would otherwise break the JSON document.
    r.Url = JSONRealEscapeString(r.Url);
  }
  return r;
}

RowsRead readResults(Rows& rows, const SearchQuery& sq, bool json, PageData& res, int64_t& countResults,
                     std::string& error) {
  const TextsToFind find = textsToFind(sq);
  const std::vector<std::string> highlight = json ? std::vector<std::string>{} : highlightWords(sq);
  std::vector<std::string> columns;
  for (;;) {
    switch (rows.next(columns, error)) {
      case Rows::Fetch::Row:
        res.DBResults.push_back(makeResult(columns, sq, find, json, highlight));
        ++countResults;
        break;
      case Rows::Fetch::End:
        rows.close();
        return RowsRead::All;
      case Rows::Fetch::Failed:
        rows.close();
        return RowsRead::RowFailed;
      case Rows::Fetch::StatementFailed:
        rows.close();
        return RowsRead::StatementFailed;
    }
  }
}

}  // namespace tarn
