#include "search/words.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"

namespace tarn {
namespace {

constexpr auto npos = std::string::npos;

// The pieces of s between single spaces; empty pieces stay, and "" gives one empty piece.
std::vector<std::string_view> splitAtSpaces(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    size_t space = s.find(' ', at);
    pieces.push_back(s.substr(at, space == npos ? npos : space - at));
    if (space == npos) return pieces;
    at = space + 1;
  }
}

bool hasOperatorSign(std::string_view s) { return s.find_first_of("-+") != npos; }

bool beginsWithSign(std::string_view word) {
  return word.starts_with('-') || word.starts_with('+');
}

// Drops a leading "http://" or "https://" written wholly in lower or upper case.
void dropScheme(std::string& s) {
  std::string_view v = s;
  if (v.starts_with("http://") || v.starts_with("HTTP://"))
    s.erase(0, 7);
  else if (v.starts_with("https://") || v.starts_with("HTTPS://"))
    s.erase(0, 8);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

std::string withoutApostrophes(std::string_view s) { return replaceAll(s, "'", ""); }

// Separates the words marked "+" or "-" (a first word with "-" is dropped) from the
// plain words.
void separateOperatorWords(SearchQuery& sq) {
  sq.flags.clear();
  sq.requiredword.clear();
  sq.flagssetbyuser = 0;
  sq.numRequiredWords = 0;
  if (!hasOperatorSign(sq.queryNoQuotes)) {
    sq.queryNoQuotesOrFlags = sq.queryNoQuotes;
    return;
  }
  sq.queryNoQuotesOrFlags.clear();
  std::vector<std::string_view> words = splitAtSpaces(sq.queryNoQuotes);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view wordNoFlags = words[i];
    bool required = wordNoFlags.starts_with('+');
    if (!beginsWithSign(wordNoFlags)) {
      if (i > 0) sq.queryNoQuotesOrFlags += ' ';
      sq.queryNoQuotesOrFlags += wordNoFlags;
    }
    if (required && wordNoFlags.size() > 1 && sq.requiredword.empty())
      sq.requiredword = wordNoFlags.substr(1);
    if (required || (i > 0 && wordNoFlags.starts_with('-'))) {
      sq.flags += ' ';
      sq.flags += wordNoFlags;
      ++sq.flagssetbyuser;
      if (required) ++sq.numRequiredWords;
    }
  }
  sq.flags = checkformat(sq.flags);
}

// Finds the longest word and the words of the title branch, and counts the words.
void measureWords(SearchQuery& sq) {
  sq.words.clear();
  for (std::string_view piece : splitAtSpaces(sq.queryNoQuotesOrFlags))
    sq.words.emplace_back(piece);
  sq.longestWord.clear();
  sq.longestWordLength = 0;
  sq.longestwordelementnum = 0;
  sq.wordcount = 0;
  sq.partialLocate.clear();
  for (const std::string& word : sq.words) {
    auto length = static_cast<int64_t>(word.size());
    if (length > sq.longestWordLength) {
      sq.longestWord = word;
      sq.longestWordLength = length;
      sq.longestwordelementnum = sq.wordcount;
    }
    if (sq.wordcount < 5 && length > 3) sq.partialLocate.push_back(word);
    if (!word.empty()) ++sq.wordcount;
  }
  sq.locateWords = !sq.partialLocate.empty();
}

// Every word of three bytes or more required, then the operator words.
std::string requireWords(const std::vector<std::string>& words, std::string_view flags) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    if (words[i].size() > 2) text += '+';
    text += words[i];
  }
  return checkformat(text) + std::string(flags);
}

// A query without spaces or double quotes that holds a "." is searched as an address.
void detectAddress(SearchQuery& sq) {
  sq.urlDetected = sq.query.find(' ') == npos && sq.query.find('"') == npos &&
                   sq.query.find('.') != npos;
  sq.isURL.clear();
  sq.isURLlocate.clear();
  if (!sq.urlDetected) return;
  dropScheme(sq.query);
  dropScheme(sq.queryNoQuotes);
  sq.query = quoted(sq.query);
  sq.isURL = quoted(sq.queryNoQuotes);
  sq.isURLlocate = sq.queryNoQuotesOrFlags;
}

// A single plain word followed by one "*" ("sqlit*"). Its phrase would be the bare
// word, which finds only that word, so it is searched as the prefix it is.
bool isOnePrefix(const SearchQuery& sq) {
  return !sq.exactMatch && !sq.urlDetected && sq.flags.empty() && sq.wordcount == 1 && sq.words.size() == 1 &&
         sq.words[0].find_first_of("+-<>()~*\"@") == npos && sq.query == sq.words[0] + "*";
}

}  // namespace

void analyseWords(SearchQuery& sq) {
  separateOperatorWords(sq);
  measureWords(sq);
  sq.reqwordQuery = requireWords(sq.words, sq.flags);

  sq.queryOriginal = sq.query;
  detectAddress(sq);

  sq.querywithrequiredword.clear();
  if (sq.numRequiredWords == 0 && sq.wordcount > 1 && sq.longestWordLength > 2)
    sq.querywithrequiredword = sq.query + " +" + sq.longestWord;
  sq.oneword = sq.query.find(' ') == npos;
  sq.queryWithQuotes = quoted(sq.queryNoQuotesOrFlags);
  sq.queryWithQuotesAndFlags = isOnePrefix(sq) ? sq.query : sq.queryWithQuotes + sq.flags;

  // One or two characters are shorter than any indexed word; search them as a prefix.
  if (countCodePoints(sq.queryOriginal) < 3) {
    std::string queryfix = sq.query + "*";
    sq.query = queryfix;
    sq.reqwordQuery = queryfix;
    sq.queryWithQuotesAndFlags = queryfix;
  }

  // A "c++" query is about the language: searched as a phrase that also requires
  // "programming".
  const std::string& original = sq.queryOriginal;
  if (original.find("c++") != npos || original.find("C++") != npos) {
    sq.queryWithQuotesAndFlags += " +programming";
    if (original.find(' ') != npos && sq.longestWordLength > 3)
      sq.queryWithQuotesAndFlags += " +" + sq.longestWord;
    sq.exactMatch = true;
  }

  if (!sq.querywithrequiredword.empty())
    sq.querytouse = sq.querywithrequiredword;
  else if (sq.numRequiredWords > 0)
    sq.querytouse = sq.reqwordQuery;
  else
    sq.querytouse = sq.query;

  if (!sq.exactMatch && !sq.urlDetected) {
    sq.querytouse = checkformat(sq.querytouse);
    sq.reqwordQuery = checkformat(sq.reqwordQuery);
  }

  sq.reqwordQuery_filtered = withoutApostrophes(sq.reqwordQuery);
  sq.querytouse_filtered = withoutApostrophes(sq.querytouse);
  sq.queryWithQuotesAndFlags_filtered = withoutApostrophes(sq.queryWithQuotesAndFlags);
  sq.queryWithQuotes_filtered = withoutApostrophes(sq.queryWithQuotes);
}

std::vector<std::string> highlightWords(const SearchQuery& sq) {
  std::vector<std::string_view> candidates(sq.words.begin(), sq.words.end());
  for (std::string_view flag : splitAtSpaces(sq.flags))
    if (flag.starts_with('+')) candidates.push_back(flag.substr(1));
  // The pieces the full-text index knows: runs of letters, digits and apostrophes (any
  // non-ASCII byte counts as a letter) of at least two code points.
  auto wordByte = [](char c) { return isAsciiAlnum(c) || c == '\'' || static_cast<unsigned char>(c) >= 0x80; };
  std::vector<std::string> out;
  for (std::string_view word : candidates) {
    const std::string plain = lowerSimple(collapseApostrophes(word));
    for (size_t at = 0; at < plain.size();) {
      if (!wordByte(plain[at])) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < plain.size() && wordByte(plain[end])) ++end;
      std::string piece = plain.substr(at, end - at);
      at = end;
      if (countCodePoints(piece) >= 2 && std::find(out.begin(), out.end(), piece) == out.end())
        out.push_back(std::move(piece));
    }
  }
  return out;
}

std::string checkformat(std::string_view query) {
  if (!hasOperatorSign(query)) return std::string(query);
  std::string result;
  int64_t quotes = 0;  // words holding a double quote so far, this one included
  bool first = true;
  for (std::string_view hyphenword : splitAtSpaces(query)) {
    std::string word(hyphenword);
    if (word.find('"') != npos) ++quotes;
    if (hasOperatorSign(word) && !beginsWithSign(word) && quotes % 2 == 0) {
      // Outside a phrase a hyphen would exclude the rest of the word.
      std::replace(word.begin(), word.end(), '-', ' ');
    } else if (word.starts_with('+') && word.find('-') != npos) {
      // A required hyphenated word keeps its first part, when that is long enough.
      word.resize(word.find('-'));
      if (word.size() < 4) word.clear();
    }
    if ((word.size() == 2 || word.size() == 3) && word[0] == '+') word.erase(0, 1);
    if (!first) result += ' ';
    result += word;
    first = false;
  }
  return result;
}

}  // namespace tarn
