// substr, bodySnippet and locateMatch over any body, any positions and the texts of any
// query: a snippet is a whole-character piece of the body of at most 180 characters
// that shows the match, and valid UTF-8 whenever the body is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "search/query.h"
#include "search/results.h"
#include "search/words.h"

namespace {

// Code points start .. end-1 of s by the walk's edge rules, from closed forms: a start
// never reached leaves the piece at the start of s, an end never reached runs to the end,
// and an end reached before start gives the first end code points.
std::string expectedSubstr(std::string_view s, int64_t start, int64_t end) {
  const std::vector<tarn::CodePoint> cps = tarn::codePoints(s);
  const auto n = static_cast<int64_t>(cps.size());
  auto offset = [&](int64_t i) { return cps[static_cast<size_t>(i)].offset; };
  const bool startReached = start >= 0 && start < n;
  const bool endReached = end >= 0 && end < n;
  if (endReached && end < start) return std::string(s.substr(0, offset(end)));
  const size_t from = startReached ? offset(start) : 0;
  if (endReached) return std::string(s.substr(from, offset(end) - from));
  return std::string(s.substr(from));
}

// Whether piece occurs in s starting and ending on character boundaries and covering
// the character that begins at byte `at`.
bool coversAt(std::string_view s, std::string_view piece, const std::vector<bool>& boundary, size_t at) {
  for (size_t hit = s.find(piece); hit != std::string_view::npos; hit = s.find(piece, hit + 1)) {
    if (!boundary[hit] || !boundary[hit + piece.size()]) continue;
    if (hit <= at && at < hit + piece.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Positions near the body's length matter most; far ones test the edges.
  auto position = [&in]() -> int64_t {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return in.ConsumeIntegral<int64_t>();
      default: return in.ConsumeIntegralInRange<int64_t>(-3, 400);
    }
  };
  const int64_t start = position();
  const int64_t end = position();
  const int64_t rawPos = position();
  const std::string q = in.ConsumeRandomLengthString(96);
  const std::string body = in.ConsumeRemainingBytesAsString();
  const std::string detail = "q=" + q + " body=" + body + " start=" + std::to_string(start) +
                             " end=" + std::to_string(end) + " pos=" + std::to_string(rawPos);

  const std::vector<tarn::CodePoint> cps = tarn::codePoints(body);
  const std::string piece = tarn::substr(body, start, end);
  CHECK(piece == expectedSubstr(body, start, end), detail + " -> " + piece);

  std::vector<bool> boundary(body.size() + 1, false);
  for (const auto& c : cps) boundary[c.offset] = true;
  boundary[body.size()] = true;
  const bool valid = tarn::isValidUtf8(body);

  // Any position, however far off, gives a piece of the body; one past the body leaves
  // the window's start unreached, and then the piece may be the whole body.
  const std::string any = tarn::bodySnippet(body, rawPos);
  if (rawPos < static_cast<int64_t>(cps.size())) CHECK(tarn::countCodePoints(any) <= 180, detail);
  CHECK(!valid || tarn::isValidUtf8(any), detail + " -> " + any);
  CHECK(body.find(any) != std::string::npos, detail + " -> " + any);

  bool filterHTTPS = false;
  tarn::SearchQuery sq = tarn::readDirectives(q, true, filterHTTPS);
  tarn::analyseWords(sq);
  const tarn::TextsToFind find = tarn::textsToFind(sq);
  const int64_t pos = tarn::locateMatch(body, sq, find);
  CHECK(pos >= 0 && pos <= static_cast<int64_t>(cps.size()), detail + " -> " + std::to_string(pos));
  const std::string snippet = tarn::bodySnippet(body, pos);
  CHECK(tarn::countCodePoints(snippet) <= 180, detail);
  CHECK(!valid || tarn::isValidUtf8(snippet), detail + " -> " + snippet);
  if (pos < static_cast<int64_t>(cps.size()))
    CHECK(coversAt(body, snippet, boundary, cps[static_cast<size_t>(pos)].offset),
          detail + " -> " + std::to_string(pos) + ": " + snippet);
  return 0;
}
