#include "search/relevance_terms.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"
#include "search/statement_frame.h"

namespace tarn {
namespace {

// A byte the full-text parser counts as part of a word (any byte of a multi-byte
// character counts as a letter).
[[nodiscard]] bool wordByte(char c) {
  return isAsciiAlnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The words of text as the index holds them: runs of word bytes, with one apostrophe
// allowed between two of them, of `shortest` code points up to the longest indexed word.
[[nodiscard]] std::vector<std::string> indexWords(std::string_view text, size_t shortest) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    if (!wordByte(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size()) {
      if (wordByte(text[end])) {
        ++end;
      } else if (text[end] == '\'' && end + 1 < text.size() && wordByte(text[end + 1])) {
        end += 2;
      } else {
        break;
      }
    }
    std::string_view word = text.substr(at, end - at);
    if (countCodePoints(word) >= shortest && word.size() <= kLongestIndexedWord) words.emplace_back(word);
    at = end;
  }
  return words;
}

// A term as boolean-mode text: a word, a prefix or a phrase.
[[nodiscard]] std::string booleanForm(const RelevanceTerm& t) {
  if (t.words.size() == 1) return t.prefix ? t.words[0] + "*" : t.words[0];
  std::string out = "\"";
  for (size_t i = 0; i < t.words.size(); ++i) {
    if (i > 0) out += ' ';
    out += t.words[i];
  }
  out += '"';
  return out;
}

void appendWord(std::string& text, std::string_view word) {
  if (!text.empty()) text += ' ';
  text += word;
}

// The query with its blanks made single and its typographic apostrophes (U+2019, which
// phones type for "'") plain, or empty where it holds an operator (a quote, a star, or
// a sign before a word).
[[nodiscard]] std::string typedText(std::string_view text) {
  if (text.find_first_of("\"*") != std::string_view::npos) return {};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) {
      if (text[at] == '+' || text[at] == '-') return {};
      if (!out.empty()) out += ' ';
      for (size_t i = at; i < end; ++i) {
        if (text.substr(i).starts_with(kTypographicApostrophe)) {
          out += '\'';
          i += kTypographicApostrophe.size() - 1;
        } else {
          out += text[i];
        }
      }
    }
    at = end + 1;
  }
  return out;
}

// The plain single words of four code points or more, each with every other term in
// boolean form (the excluded phrases aside, which are tested apart).
[[nodiscard]] std::vector<RelevanceQuery::SiteWord> siteWordsOf(const std::vector<RelevanceTerm>& terms) {
  std::vector<RelevanceQuery::SiteWord> out;
  for (const RelevanceTerm& t : terms) {
    if (t.sign != RelevanceTerm::Sign::Plain || t.prefix || t.words.size() != 1) continue;
    if (countCodePoints(t.words[0]) < 4) continue;
    auto same = [&](const RelevanceQuery::SiteWord& sw) { return sw.word == t.words[0]; };
    if (std::any_of(out.begin(), out.end(), same)) continue;
    std::string others;
    for (const RelevanceTerm& o : terms) {
      if (o.sign == RelevanceTerm::Sign::Plain && !o.prefix && o.words == t.words) continue;
      if (o.sign == RelevanceTerm::Sign::Excluded && o.words.size() > 1) continue;
      std::string form(1, o.sign == RelevanceTerm::Sign::Excluded ? '-' : '+');
      form += booleanForm(o);
      appendWord(others, form);
    }
    if (!others.empty()) out.push_back({t.words[0], std::move(others)});
  }
  return out;
}

}  // namespace

std::string otherNumber(std::string_view word) {
  if (word.size() < 3 || !std::all_of(word.begin(), word.end(), isAsciiAlpha)) return {};
  std::string w(word);
  for (char& c : w) c = asciiLower(c);
  auto sibilant = [](std::string_view stem) {
    return stem.ends_with('s') || stem.ends_with('x') || stem.ends_with('z') || stem.ends_with("ch") ||
           stem.ends_with("sh");
  };
  const std::string_view v(w);
  if (w.size() > 4 && w.ends_with("ies")) return w.substr(0, w.size() - 3) + "y";
  if (w.size() > 3 && w.ends_with("es") && sibilant(v.substr(0, w.size() - 2))) return w.substr(0, w.size() - 2);
  if (w.size() > 3 && w.ends_with('s') && !w.ends_with("ss")) return w.substr(0, w.size() - 1);
  if (sibilant(v)) return w + "es";
  if (w.ends_with('y') && std::string_view("aeiou").find(w[w.size() - 2]) == std::string_view::npos)
    return w.substr(0, w.size() - 1) + "ies";
  return w + "s";
}

RelevanceQuery readRelevanceQuery(std::string_view queryTyped) {
  const std::string text = collapseApostrophes(queryTyped);
  RelevanceQuery rq;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    RelevanceTerm term;
    if (text[at] == '+' || text[at] == '-') {
      term.sign = text[at] == '+' ? RelevanceTerm::Sign::Required : RelevanceTerm::Sign::Excluded;
      ++at;
    }
    std::string_view body;
    bool quoted = at < text.size() && text[at] == '"';
    if (quoted) {
      // A phrase runs to the next double quote, or to the end of an unclosed one.
      size_t close = text.find('"', at + 1);
      size_t end = close == std::string::npos ? text.size() : close;
      body = std::string_view(text).substr(at + 1, end - at - 1);
      at = close == std::string::npos ? text.size() : close + 1;
    } else {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      body = std::string_view(text).substr(at, end - at);
      at = end;
    }
    // The index holds no word of one code point, but it finds the words such a prefix
    // begins ("a*").
    const bool starred = !quoted && body.ends_with('*');
    term.words = indexWords(body, 2);
    if (starred && term.words.size() <= 1) {
      std::vector<std::string> single = indexWords(body, 1);
      if (single.size() == 1) term.words = std::move(single);
    }
    if (term.words.empty()) {
      const bool letter = std::any_of(body.begin(), body.end(), isAsciiAlnum);
      const bool mark = std::any_of(body.begin(), body.end(), [](char c) { return !wordByte(c) && c != ' '; });
      if (term.sign != RelevanceTerm::Sign::Excluded && letter && mark && body.size() <= 16 &&
          std::find(rq.literals.begin(), rq.literals.end(), body) == rq.literals.end())
        rq.literals.emplace_back(body);
      continue;
    }
    term.prefix = starred && term.words.size() == 1;
    rq.terms.push_back(std::move(term));
  }

  for (const RelevanceTerm& t : rq.terms) {
    if (t.sign != RelevanceTerm::Sign::Excluded) ++rq.wanted;
    if (t.sign != RelevanceTerm::Sign::Plain || t.prefix || t.words.size() > 1) rq.plainWords = false;
    if (t.words.size() > 1) rq.singleWords = false;
  }
  for (const RelevanceTerm& t : rq.terms) {
    const std::string form = booleanForm(t);
    if (t.sign == RelevanceTerm::Sign::Excluded && t.words.size() > 1) {
      appendWord(rq.excludedPhrases, form);
      continue;
    }
    if (t.sign == RelevanceTerm::Sign::Excluded) {
      appendWord(rq.anyText, "-" + form);
      appendWord(rq.allText, "-" + form);
      continue;
    }
    if (t.sign == RelevanceTerm::Sign::Required) ++rq.required;
    appendWord(rq.anyText, t.sign == RelevanceTerm::Sign::Required ? "+" + form : form);
    appendWord(rq.allText, "+" + form);
    for (const std::string& w : t.words) {
      if (std::find(rq.words.begin(), rq.words.end(), w) == rq.words.end()) rq.words.push_back(w);
      if (t.prefix) rq.prefixes.push_back(w);
      appendWord(rq.scoreText, w);
      appendWord(rq.titleText, "+" + w + (t.prefix ? "*" : ""));
    }
  }
  if (!rq.words.empty()) rq.typed = typedText(text);
  for (const std::string& w : rq.words) {
    const bool prefix = std::find(rq.prefixes.begin(), rq.prefixes.end(), w) != rq.prefixes.end();
    const std::string other = prefix ? std::string() : otherNumber(w);
    rq.titleForms.push_back(prefix ? "+" + w + "*" : other.empty() ? "+" + w : "+(" + w + " " + other + ")");
  }
  if (rq.scoreText.find(' ') != std::string::npos) rq.phraseText = "\"" + rq.scoreText + "\"";
  if (rq.wanted > 1) rq.siteWords = siteWordsOf(rq.terms);
  return rq;
}

}  // namespace tarn
