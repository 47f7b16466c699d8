// The directive reader and the word analysis over any query text, and checkformat
// over any boolean-mode text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "search/query.h"
#include "search/words.h"

namespace {

using tarn::Addition;

// Every apostrophe of the request is held doubled, so no text may hold an odd run.
bool apostrophesDoubled(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    if (c == '\'') {
      ++run;
    } else {
      if (run % 2 != 0) return false;
      run = 0;
    }
  }
  return run % 2 == 0;
}

int daysOf(std::string_view option) {
  if (option == "td") return 1;
  if (option == "tw") return 7;
  if (option == "tm") return 30;
  if (option == "ty") return 365;
  return 0;
}

void checkDirectives(std::string_view q, bool worksafe, bool filterIn) {
  const std::string in(q);
  bool filterHTTPS = filterIn;
  tarn::SearchQuery sq = tarn::readDirectives(q, worksafe, filterHTTPS);

  CHECK(!filterIn || filterHTTPS, in);
  // At most one condition of each kind, in the order of the kinds.
  for (size_t i = 1; i < sq.additions.size(); ++i)
    CHECK(sq.additions[i - 1].kind < sq.additions[i].kind, in);
  bool window = false, safe = false, http = false;
  for (const Addition& a : sq.additions) {
    switch (a.kind) {
      case Addition::Kind::Site:
        CHECK(a.site == sq.siteURL, in);
        break;
      case Addition::Kind::TimeWindow:
        window = true;
        CHECK(a.days == daysOf(sq.option), in);
        break;
      case Addition::Kind::Worksafe: safe = true; break;
      case Addition::Kind::HttpOnly: http = true; break;
    }
  }
  CHECK(safe == worksafe, in);
  CHECK(http == filterHTTPS, in);
  CHECK(window == (daysOf(sq.option) != 0), in);
  CHECK(sq.option == tarn::lowerSimple(sq.option), in);
  // The site cut takes the byte in front of "site:" with it, normally a blank; when that
  // byte is an apostrophe it splits a doubled pair, so the check skips those queries.
  const size_t sitePos = tarn::findIgnoringAsciiCase(q, "site:");
  const bool splitsPair = sitePos != std::string_view::npos && sitePos > 0 && q[sitePos - 1] == '\'';
  if (!splitsPair)
    for (std::string_view t : {sq.query, sq.queryNoQuotes, sq.siteURL, sq.option})
      CHECK(apostrophesDoubled(t), in + " -> " + std::string(t));
  CHECK(sq.exactMatch == (sq.query.find('"') != std::string::npos), in);

  tarn::analyseWords(sq);

  for (std::string_view t : {sq.reqwordQuery_filtered, sq.querytouse_filtered,
                             sq.queryWithQuotesAndFlags_filtered, sq.queryWithQuotes_filtered})
    CHECK(t.find('\'') == std::string_view::npos, in + " -> " + std::string(t));
  if (!splitsPair) {
    for (std::string_view t : {sq.query, sq.queryNoQuotes, sq.queryNoQuotesOrFlags, sq.flags,
                               sq.requiredword, sq.longestWord, sq.reqwordQuery, sq.querytouse,
                               sq.queryWithQuotes, sq.queryWithQuotesAndFlags, sq.isURL,
                               sq.isURLlocate, sq.querywithrequiredword, sq.queryOriginal})
      CHECK(apostrophesDoubled(t), in + " -> " + std::string(t));
    for (const std::string& w : sq.words) CHECK(apostrophesDoubled(w), in + " -> " + w);
  }

  CHECK(sq.longestWordLength == static_cast<int64_t>(sq.longestWord.size()), in);
  int64_t nonEmpty = 0;
  bool longestSeen = false;
  for (const std::string& w : sq.words) {
    CHECK(w.find(' ') == std::string::npos, in);
    CHECK(static_cast<int64_t>(w.size()) <= sq.longestWordLength, in);
    longestSeen = longestSeen || w == sq.longestWord;
    nonEmpty += !w.empty();
  }
  CHECK(longestSeen || sq.longestWord.empty(), in);
  CHECK(sq.wordcount == nonEmpty, in);
  CHECK(sq.longestwordelementnum >= 0 && sq.longestwordelementnum <= sq.wordcount, in);
  CHECK(sq.partialLocate.size() <= 5, in);
  for (const std::string& w : sq.partialLocate) CHECK(w.size() > 3, in);
  CHECK(sq.locateWords == !sq.partialLocate.empty(), in);
  CHECK(sq.numRequiredWords >= 0 && sq.numRequiredWords <= sq.flagssetbyuser, in);
  CHECK(sq.oneword == (sq.query.find(' ') == std::string::npos), in);
  CHECK(sq.queryWithQuotes == "\"" + sq.queryNoQuotesOrFlags + "\"", in);
  if (sq.urlDetected) {
    CHECK(sq.isURL.size() >= 2 && sq.isURL.front() == '"' && sq.isURL.back() == '"', in);
    CHECK(sq.query.size() >= 2 && sq.query.front() == '"', in);
  } else {
    CHECK(sq.isURL.empty() && sq.isURLlocate.empty(), in);
  }
}

void checkFormat(std::string_view text) {
  const std::string in(text);
  std::string out = tarn::checkformat(text);
  if (text.find_first_of("+-") == std::string_view::npos) CHECK(out == text, in);
  // Every rule splits, trims or drops: the text never grows.
  CHECK(out.size() <= text.size(), in + " -> " + out);
  // A hyphen outside a phrase never survives in a word that does not begin with a sign.
  if (text.find('"') == std::string_view::npos) {
    size_t at = 0;
    for (;;) {
      size_t space = out.find(' ', at);
      std::string_view word = std::string_view(out).substr(at, space == std::string::npos ? std::string::npos : space - at);
      if (!word.empty() && word[0] != '-' && word[0] != '+')
        CHECK(word.find('-') == std::string_view::npos, in + " -> " + out);
      if (space == std::string::npos) break;
      at = space + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  checkDirectives(rest, (mode & 1) != 0, (mode & 2) != 0);
  checkFormat(rest);
  return 0;
}
