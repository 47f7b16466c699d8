#include "search/results.h"

#include <limits>

#include "base/entities.h"
#include "base/text.h"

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

}  // namespace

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
  const int64_t starttext = pos > 31 ? pos - 25 : 0;
  const std::string ballparktext = substr(body, starttext, addSaturated(starttext, kSnippetLength));
  const int64_t posPeriod = addSaturated(addSaturated(starttext, codePointFind(ballparktext, ". ")), 1);
  const int64_t posSpace = addSaturated(starttext, codePointFind(ballparktext, " "));
  if (posPeriod < pos - starttext) return substr(body, posPeriod, addSaturated(posPeriod, kSnippetLength));
  if (posSpace < pos) return substr(body, posSpace, addSaturated(posSpace, kSnippetLength));
  return ballparktext;
}

std::string substr(std::string_view s, int64_t start, int64_t end) {
  size_t from = 0;
  int64_t number = 0;
  for (size_t at = 0; at < s.size(); ++number) {
    if (number == start) from = at;
    if (number == end) return std::string(s.substr(from, at - from));
    at += decodeAt(s, at).length;
  }
  return std::string(s.substr(from));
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
                        const TextsToFind& find, bool json) {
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
  r.Body = decodeCharacterReferences(bodySnippet(body, locateMatch(body, sq, find)));
  if (json) {
    r.Title = JSONRealEscapeString(r.Title);
    r.Description = JSONRealEscapeString(r.Description);
    r.Body = JSONRealEscapeString(r.Body);
    // An address with a control character would otherwise break the JSON document.
    r.Url = JSONRealEscapeString(r.Url);
  }
  return r;
}

bool readResults(Rows& rows, const SearchQuery& sq, bool json, PageData& res, int64_t& countResults,
                 std::string& error) {
  const TextsToFind find = textsToFind(sq);
  std::vector<std::string> columns;
  for (;;) {
    const Rows::Fetch f = rows.next(columns, error);
    if (f == Rows::Fetch::End) break;
    if (f == Rows::Fetch::Failed) {
      rows.close();
      return false;
    }
    res.DBResults.push_back(makeResult(columns, sq, find, json));
    ++countResults;
  }
  rows.close();
  return true;
}

}  // namespace tarn
