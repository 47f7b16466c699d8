// The relevance ranking's reading of a query: the terms a visitor typed, each as the
// words the full-text index holds for it, and the boolean-mode and natural-language
// texts the relevance statements match. Pure text work: no file, no database, no I/O;
// any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One term of a query: a word, a `word*` prefix or a phrase, plain, required ("+") or
// excluded ("-"). A word the index cuts into several (`std::vector`, `json.dumps`) is
// a phrase of those words.
struct RelevanceTerm {
  enum class Sign { Plain, Required, Excluded };
  Sign sign = Sign::Plain;
  std::vector<std::string> words;  // as the index holds them; never empty
  bool prefix = false;             // one word, standing for every word it begins
};

// The reading of one query, and the texts its statements bind.
struct RelevanceQuery {
  std::vector<RelevanceTerm> terms;
  std::string anyText;     // boolean mode: one of the wanted terms, the required ones, no excluded word
  std::string allText;     // boolean mode: every wanted term, no excluded word
  // Boolean mode: any of the excluded phrases. An index-driven search excludes a row
  // that holds a phrase's words apart, so the phrases are tested row by row instead.
  std::string excludedPhrases;
  std::string scoreText;   // natural language: the wanted words
  std::string phraseText;  // boolean mode: the wanted words as one phrase; empty below two words
  std::string titleText;   // boolean mode: every wanted word, in any order
  std::vector<std::string> words;     // the wanted words, each once
  std::vector<std::string> prefixes;  // those of them that stand for a prefix
  // For each wanted word, the boolean-mode text of "the title holds it": the word, the
  // prefix, or the word in either number ("+(function functions)"), since a title
  // names its subject in the plural as often as not.
  std::vector<std::string> titleForms;
  // A plain word of four code points or more may name a page's site by beginning a
  // label of its host, as visitors shorten a site's name ("postgres" for
  // www.postgresql.org); `othersText` is `allText` without it. None for a lone term.
  struct SiteWord {
    std::string word;
    std::string othersText;
  };
  std::vector<SiteWord> siteWords;
  // Wanted terms the index holds no word of ("c++", "c#"), as typed: a title that holds
  // one still tells the page about it from the others.
  std::vector<std::string> literals;
  // The query as typed, blanks made single and apostrophes plain, where it holds no
  // operator: a title whose head (before " — ", " - " or " | ") is this text, its
  // apostrophes made plain too, is the page of that name.
  std::string typed;
  size_t wanted = 0;       // terms that are not excluded
  size_t required = 0;     // terms marked "+"
  bool plainWords = true;  // every term is a plain word: no sign, phrase or prefix
  bool singleWords = true; // every term is one word (a prefix, signed or not): no phrase
};

// U+2019, the apostrophe of typeset titles ("What’s New") and of phones' keyboards.
inline constexpr std::string_view kTypographicApostrophe = "\u2019";

// The other number of an English noun as its spelling suggests ("functions" for
// "function", "index" for "indexes", "queries" for "query"), lower case; empty for a word
// shorter than three letters or not all ASCII letters.
[[nodiscard]] std::string otherNumber(std::string_view word);

// Reads a query text as the directives left it (apostrophes doubled, as `queryTyped`
// holds it). Words of one code point, or longer than the index's longest word, are
// left out, since the index holds no such word; so are terms that hold no other word.
// A prefix of one code point ("a*") stays: the index finds the words it begins.
[[nodiscard]] RelevanceQuery readRelevanceQuery(std::string_view queryTyped);

}  // namespace tarn
