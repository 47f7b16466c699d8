#include "search/relevance_statements.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "search/statement_frame.h"

namespace tarn {
namespace {

// Weights of the words each field holds, and of the all-columns relevance below.
constexpr std::string_view kTitleWeight = "4";
constexpr std::string_view kTagsWeight = "2";
constexpr std::string_view kDescriptionWeight = "1";
// The all-columns relevance stands for the body's: the body holds most of a row's
// words, and the candidates' own search gives it without another read of the index.
constexpr std::string_view kAllWeight = "1";
// Natural language divides a word's weight by about the length of the row, so a short
// page that names the words once outranks the long page that documents them
// ("Coroutines and Tasks" for `asyncio gather`). The relevance counts as well up to
// that many bytes of the body, in units of the thin-page length below for one plain
// word, whose title and address seldom tell pages apart ("shared_buffers",
// "KeyError"), and of twice that for more words.
constexpr std::string_view kLongBodyBytes = "30000";
// Boosts for the wanted words together in the title and, as a phrase, in the body.
constexpr std::string_view kTitlePhraseBoost = "8";
constexpr std::string_view kTitleAllWordsBoost = "10";
constexpr std::string_view kBodyPhraseBoost = "10";
// A term the index holds nothing of ("c++") in the title as typed.
constexpr std::string_view kTitleLiteralBoost = "4";
// A title whose head is the query as typed ("psql" against "12.10. psql Support"):
// twice every wanted word in the title, which a site's suffix to its titles ("Python
// 3.11.2 documentation") gives many pages by the way, and above what the body's length
// adds to a long page's relevance (the "What's New in Python" index against "What's
// New In Python 3.11").
constexpr std::string_view kTitleNameBoost = "20";
// A page whose address is named by the wanted words (".../word", ".../lang_word.html")
// is most often the page about them: a boost for each word in the address's last
// segment, and more when a word is the whole segment.
constexpr std::string_view kUrlNameBoost = "6";
constexpr std::string_view kUrlWordBoost = "4";
// A page deeper in its site is more often a part of the page a visitor wants.
constexpr std::string_view kUrlDepthCost = "4";
constexpr std::string_view kTitleLengthCost = "0.05";
constexpr std::string_view kThinPageCost = "8";
constexpr std::string_view kThinBodyBytes = "3000";
// Candidates the natural-language search keeps, in pools (a page's reach): a single
// word's order there is its frequency alone, so it keeps more.
constexpr int64_t kRelevanceReach = 1;
constexpr int64_t kRelevanceOneWordReach = 2;
// The rows holding every wanted word that the second search keeps. Its walk of the
// index costs 10-15 µs a row it finds, and with the rows whose title holds every word
// beside it, 200 rows rank every judged query as 500 did (100 lose pages).
constexpr int64_t kWordsKeep = 200;
// Rows whose title holds every wanted word, searched beside them: the strongest
// matches, which the index's order would otherwise leave to chance once more rows
// than a search keeps hold the words.
constexpr int64_t kTitleRows = 100;

// text for a LIKE pattern with ESCAPE '=': its "%", "_" and "=" stand for themselves.
[[nodiscard]] std::string likeLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '=') out += '=';
    out += c;
  }
  return out;
}

// The LIKE pattern (ESCAPE '=') of a text found anywhere in the column.
[[nodiscard]] std::string containsPattern(std::string_view text) {
  std::string out(1, '%');
  out += likeLiteral(text);
  out += '%';
  return out;
}

// Whether the wanted word w stands for a prefix.
[[nodiscard]] bool isPrefix(const RelevanceQuery& rq, const std::string& w) {
  return std::find(rq.prefixes.begin(), rq.prefixes.end(), w) != rq.prefixes.end();
}

// The address's host between dots (".www.sqlite.org."); alias qualifies the column.
[[nodiscard]] std::string dottedHost(std::string_view alias) {
  const std::string url = "IFNULL(" + std::string(alias) + "url, '')";
  return "CONCAT('.', SUBSTRING_INDEX(SUBSTRING_INDEX(" + url + ", '/', 3), '/', -1), '.')";
}

// The most characters a site word may leave off the label it begins: it covers at
// least three quarters of the label ("postgres" of "postgresql", not "post").
[[nodiscard]] size_t labelRestOf(const std::string& w) { return std::min<size_t>(3, countCodePoints(w) / 3); }

// Whether the host of the row that alias qualifies has a label that the site word w
// begins and leaves at most labelRestOf(w) characters of (the label w itself is in the
// address's words already). Each LIKE's "_" stands for one character of the rest.
void beginsLabel(StatementBuilder& b, const std::string& w, std::string_view alias) {
  const std::string escaped = likeLiteral(w);
  const std::string host = dottedHost(alias);
  b.sql("(");
  for (size_t rest = 1; rest <= labelRestOf(w); ++rest) {
    if (rest > 1) b.sql(" OR ");
    b.sql(host + " LIKE ");
    b.bind("%." + escaped + std::string(rest, '_') + ".%");
    b.sql(" ESCAPE '='");
  }
  b.sql(")");
}

[[nodiscard]] bool isSiteWord(const RelevanceQuery& rq, const std::string& w) {
  return std::any_of(rq.siteWords.begin(), rq.siteWords.end(),
                     [&](const RelevanceQuery::SiteWord& sw) { return sw.word == w; });
}

// Whether the wanted word w names the site of the row that alias qualifies: it is a
// label of the host, begins one for a prefix, or as a site word (above) begins one.
void namesSiteOf(StatementBuilder& b, const RelevanceQuery& rq, const std::string& w, std::string_view alias) {
  const bool site = isSiteWord(rq, w);
  if (site) b.sql("(");
  b.sql("LOCATE(");
  b.bind("." + w + (isPrefix(rq, w) ? "" : "."));
  b.sql(", " + dottedHost(alias) + ") > 0");
  if (site) {
    b.sql(" OR ");
    beginsLabel(b, w, alias);
    b.sql(")");
  }
}

// A row that holds every wanted term but a site word that names its site (beginsLabel)
// holds them all: its address holds the site's name.
void siteWordTiers(StatementBuilder& b, const RelevanceQuery& rq, std::string_view alias) {
  for (const RelevanceQuery::SiteWord& sw : rq.siteWords) {
    b.sql(" OR ");
    beginsLabel(b, sw.word, alias);
    b.sql(" AND ");
    b.matches(kAllColumns, sw.othersText);
    b.sql(" > 0");
  }
}

// A query of one plain word, whose every candidate holds every wanted term.
[[nodiscard]] bool oneWord(const RelevanceQuery& rq) { return rq.words.size() == 1 && rq.plainWords; }

// The score of a row; alias ("t.") qualifies the columns, and allRelevance names the
// row's all-columns natural-language relevance where the candidates' search gave it
// (empty: computed here).
void relevanceScore(StatementBuilder& b, const RelevanceQuery& rq, std::string_view alias,
                    std::string_view allRelevance) {
  auto col = [&](std::string_view column) {
    std::string c(alias);
    c += column;
    return c;
  };
  b.sql("(");
  // A field's natural-language relevance reads its index's entries for the words
  // however few the candidates, and the indexes of title, tags and description hold the
  // common words of many rows; the words each row's field holds (a boolean match of the
  // one field, which parses that short field) cost next to nothing and rank as well.
  struct Field {
    std::string_view column;
    std::string_view weight;
  };
  const Field fields[] = {{"title", kTitleWeight}, {"tags", kTagsWeight}, {"description", kDescriptionWeight}};
  b.sql(kAllWeight);
  // The candidates' own search gives the relevance (allRelevance) to every query but a
  // prefix's, whose rows are scored as the index gives them.
  if (!allRelevance.empty()) {
    b.sql(" * (1 + LEAST(LENGTH(IFNULL(" + col("body") + ", '')), ");
    b.sql(kLongBodyBytes);
    b.sql(") / ");
    b.sql(kThinBodyBytes);
    if (!oneWord(rq)) b.sql(" / 2");
    b.sql(")");
  }
  b.sql(" * ");
  if (allRelevance.empty()) {
    b.relevance(kAllColumns, rq.scoreText);
  } else {
    b.sql(allRelevance);
  }
  for (const Field& f : fields) {
    b.sql(" + ");
    b.sql(f.weight);
    b.sql(" * ");
    b.matches(col(f.column), rq.scoreText);
  }
  if (!rq.phraseText.empty()) {
    b.sql(" + ");
    b.sql(kTitlePhraseBoost);
    b.sql(" * (");
    b.matches(col("title"), rq.phraseText);
    b.sql(" > 0)");
  }
  // Every wanted word in the title, or naming the page's site: a visitor adds the
  // site's name to a query ("sqlite vacuum") where the page's own title ("VACUUM")
  // leaves it out.
  const std::string url = "IFNULL(" + col("url") + ", '')";
  auto namesSite = [&](const std::string& w) { namesSiteOf(b, rq, w, alias); };
  if (!rq.words.empty()) {
    b.sql(" + ");
    b.sql(kTitleAllWordsBoost);
    b.sql(" * (");
    for (size_t i = 0; i < rq.words.size(); ++i) {
      const std::string& w = rq.words[i];
      // The host first: where it names the site, the title is not parsed.
      b.sql(i == 0 ? "(" : " AND (");
      namesSite(w);
      b.sql(" OR ");
      b.matches(col("title"), rq.titleForms[i]);
      b.sql(" > 0)");
    }
    b.sql(")");
  }
  // A term the index holds nothing of, as typed, in the title ("C++ Operator Precedence"
  // against "C Operator Precedence").
  for (const std::string& lit : rq.literals) {
    b.sql(" + ");
    b.sql(kTitleLiteralBoost);
    b.sql(" * (IFNULL(" + col("title") + ", '') LIKE ");
    b.bind(containsPattern(lit));
    b.sql(" ESCAPE '=')");
  }
  // The title's head is the query as typed: the page of that name. Typeset titles spell
  // the apostrophe as U+2019.
  if (!rq.typed.empty()) {
    b.sql(" + ");
    b.sql(kTitleNameBoost);
    b.sql(" * (TRIM(SUBSTRING_INDEX(SUBSTRING_INDEX(SUBSTRING_INDEX(REPLACE(IFNULL(" + col("title") + ", ''), ");
    b.bind(std::string(kTypographicApostrophe));
    b.sql(", ");
    b.bind("'");
    b.sql("), ");
    b.bind(" \u2014 ");
    b.sql(", 1), ");
    b.bind(" - ");
    b.sql(", 1), ");
    b.bind(" | ");
    b.sql(", 1)) = ");
    b.bind(rq.typed);
    b.sql(")");
  }
  // The address's last segment without its ending: "shared_ptr", "lang_vacuum". A word
  // that names the site tells none of its pages from another, so the segment holding
  // it ("python.html" of docs.python.org) earns nothing.
  const std::string name = "SUBSTRING_INDEX(SUBSTRING_INDEX(" + url + ", '/', -1), '.', 1)";
  for (const std::string& w : rq.words) {
    const bool prefix = isPrefix(rq, w);
    b.sql(" + (NOT (");
    namesSite(w);
    b.sql(")) * (");
    b.sql(kUrlWordBoost);
    b.sql(" * (LOCATE(");
    b.bind(w);
    b.sql(", ");
    b.sql(name);
    b.sql(") > 0) + ");
    b.sql(kUrlNameBoost);
    b.sql(" * (");
    if (prefix) {
      b.sql("LOCATE(");
      b.bind(w);
      b.sql(", ");
      b.sql(name);
      b.sql(") = 1");
    } else {
      b.sql(name);
      b.sql(" = ");
      b.bind(w);
    }
    b.sql("))");
  }
  b.sql(" - ");
  b.sql(kUrlDepthCost);
  b.sql(" * (LENGTH(" + url + ") - LENGTH(REPLACE(" + url + ", '/', '')))");
  // A long title holds the words by the way more often than on purpose, and a page
  // with hardly any text of its own (a syntax diagram, a keyword's stub) is seldom
  // the page wanted.
  b.sql(" - ");
  b.sql(kTitleLengthCost);
  b.sql(" * CHAR_LENGTH(IFNULL(" + col("title") + ", '')) - ");
  b.sql(kThinPageCost);
  b.sql(" * GREATEST(0, 1 - LENGTH(IFNULL(" + col("body") + ", '')) / ");
  b.sql(kThinBodyBytes);
  b.sql("))");
}

// The phrase boost of a body, tested per row on the few candidates left. A full-text
// phrase test would first verify the phrase in every row of the index that holds its
// words, so the body is searched for the words as one text instead, by LIKE, which
// scans a long body about twice as fast as LOCATE.
// With `when`, the body is searched only in the rows where that condition holds (0 for
// the others).
void bodyPhraseBoost(StatementBuilder& b, const RelevanceQuery& rq, std::string_view column,
                     std::string_view when = "") {
  if (rq.phraseText.empty()) return;
  b.sql(" + ");
  if (!when.empty()) {
    b.sql("CASE WHEN ");
    b.sql(when);
    b.sql(" THEN ");
  }
  b.sql(kBodyPhraseBoost);
  b.sql(" * (");
  b.sql(column);
  b.sql(" LIKE ");
  b.bind(containsPattern(rq.scoreText));
  b.sql(" ESCAPE '=')");
  if (!when.empty()) b.sql(" ELSE 0 END");
}

// The rows of a prefix that are scored: a common prefix ("a*", "table*") is in most
// rows, and scoring every one of them held a search for seconds. So each search scores
// only the first rows the index gives, up to its bound, and keeps the best `keep`.
constexpr int64_t kPrefixRowsScored = 500;

// One boolean search of the candidates: the first `bound` rows that `find` finds
// through the index of `columns` and that pass the filters, every one scored, the best
// `keep`.
void candidates(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view table,
                std::string_view columns, const std::string& find, int tier, int64_t bound, int64_t keep) {
  b.sql("(SELECT id, tier, s FROM (SELECT id, ");
  b.sql(std::to_string(tier));
  b.sql(" AS tier, ");
  relevanceScore(b, rq, "", "");
  b.sql(" AS s FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(columns, find);
  if (!rq.excludedPhrases.empty()) {
    b.sql(" AND ");
    b.matches(kAllColumns, rq.excludedPhrases);
    b.sql(" = 0");
  }
  b.enabledAndAdditions(sq.additions);
  b.sql(" LIMIT ");
  b.sql(std::to_string(bound));
  b.sql(") f ORDER BY s DESC, id DESC LIMIT ");
  b.sql(std::to_string(keep));
  b.sql(")");
}

// The frame of the statements that search the rows holding the terms: the rows holding
// every wanted term (tier 1) and those holding some (tier 0), each search bounded; then
// the page. Kept for prefixes, which natural language cannot find.
void searchedCandidates(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view table,
                        int64_t pool) {
  b.sql("SELECT id, MAX(tier) AS tier, MAX(s) AS s FROM (");
  candidates(b, rq, sq, table, kAllColumns, rq.allText, 1, kPrefixRowsScored, pool);
  // A title holding every word holds every term where the query has no phrase and
  // excludes nothing; otherwise its rows would need testing, and are left to the search
  // above.
  const bool titleHoldsAll = rq.singleWords && rq.allText == rq.titleText;
  if (titleHoldsAll) {
    b.sql(" UNION ALL ");
    candidates(b, rq, sq, table, "title", rq.titleText, 1, kTitleRows, pool);
  }
  // With a single wanted term, or every wanted term required, the rows holding some
  // are those holding all.
  if (rq.wanted > 1 && rq.required < rq.wanted) {
    b.sql(" UNION ALL ");
    // Twice the pool: up to a pool of its rows may be of tier 1.
    candidates(b, rq, sq, table, kAllColumns, rq.anyText, 0, kPrefixRowsScored, 2 * pool);
  }
  b.sql(") u GROUP BY id");
}

// The bounded natural-language search of the all-columns index: the rows it gives best
// first, their relevance as "a", then the columns `more`. The local candidates and the
// id-list statement's bound on the replicas' ids are this one search, so they agree.
void naturalLanguageSearch(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq,
                           std::string_view table, int64_t keep, std::string_view more) {
  b.sql("SELECT id, ");
  b.relevance(kAllColumns, rq.scoreText);
  b.sql(" AS a");
  b.sql(more);
  b.sql(" FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.relevance(kAllColumns, rq.scoreText);
  b.enabledAndAdditions(sq.additions);
  b.sql(" LIMIT ");
  b.sql(std::to_string(keep));
}

// The text of the all-words search: every term itself where all are single words (with
// their signs), so that a row it finds needs no test; the wanted words alone where a
// phrase is in the query, since the index would verify a phrase by parsing every row
// that holds its words.
[[nodiscard]] const std::string& wordsText(const RelevanceQuery& rq) {
  return rq.singleWords ? rq.allText : rq.titleText;
}

// The bounded boolean searches of the candidates, each "(SELECT id<columns> ...)",
// joined by `unionOf`: the rows holding every wanted word (`wordsText`), in the index's
// order, up to `bound` (natural language rates a long page low, however well it holds the
// words); and, for more words than one and where that search excludes no word, up to
// kTitleRows rows whose title holds every word. Words in half the rows or more leave
// natural language nothing to rate, and more rows hold them than the first search keeps
// ("std::function" among the pages of std:: names): the rows whose title holds every
// word are the ones wanted. They hold every word, so they count as rows of the first
// search; but a title cannot answer for an excluded word. The whole index's pool and the
// id-list statement's bound on the replicas' ids are these searches, so they agree.
void wordsSearches(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view table,
                   int64_t bound, std::string_view columns, std::string_view unionOf) {
  auto search = [&](std::string_view indexed, const std::string& text, int64_t limit) {
    b.sql("(SELECT id");
    b.sql(columns);
    b.sql(" FROM ");
    b.sql(table);
    b.sql(" WHERE ");
    b.matches(indexed, text);
    b.enabledAndAdditions(sq.additions);
    b.sql(" LIMIT ");
    b.sql(std::to_string(limit));
    b.sql(")");
  };
  search(kAllColumns, wordsText(rq), bound);
  if (!oneWord(rq) && wordsText(rq) == rq.titleText) {
    b.sql(unionOf);
    search("title", rq.titleText, kTitleRows);
  }
}

// The bound of the all-words search for a query: a single plain word's candidates all
// hold it, so there it keeps as many as natural language does.
[[nodiscard]] int64_t wordsBound(const RelevanceQuery& rq, int64_t keep) { return oneWord(rq) ? keep : kWordsKeep; }

// The candidates of a query without prefixes: ids, their all-columns relevance ("a")
// and whether the all-words search (`wordsText`) found them ("w"). Two bounded searches
// of the all-columns index: the best rows in natural language, which the index gives
// best first with their relevance and reads each word's entries once, and the boolean
// searches above. Natural language counts nothing for a word in half the rows or more;
// the boolean searches find those rows still.
void searchedPool(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view table,
                  int64_t keep) {
  // A single plain word's candidates all hold it: the natural-language search gives
  // them, and the all-words search only where that finds no row. The all-words search,
  // bounded, costs little beside a second natural-language read of the word's entries,
  // so it runs always and its rows are dropped where the first search found any.
  if (oneWord(rq)) b.sql("(SELECT id, a, w, found FROM ");
  b.sql("(SELECT id, MAX(a) AS a, MAX(w) AS w, SUM(MAX(w)) OVER () AS found");
  if (oneWord(rq)) b.sql(", COUNT(MAX(a)) OVER () AS named");
  b.sql(" FROM ((");
  naturalLanguageSearch(b, rq, sq, table, keep, ", 0 AS w");
  b.sql(") UNION ALL ");
  wordsSearches(b, rq, sq, table, wordsBound(rq, keep), ", NULL AS a, 1 AS w", " UNION ALL ");
  b.sql(") p GROUP BY id)");
  if (oneWord(rq)) b.sql(" g WHERE a IS NOT NULL OR named = 0)");
}

// The candidates among the replicas' ids, bounded as the whole index bounds its own:
// a row keeps its all-columns relevance where the whole index's natural-language
// search keeps the row, and is a candidate only there or where the whole index's
// boolean searches find it; whether it holds every wanted word is tested on the rows
// those searches did not find.
// So the union of the shares' rows gives the whole index's candidates, however each
// share ranked its own.
void listedPool(StatementBuilder& b, const RelevanceQuery& rq, const SearchQuery& sq, std::string_view idList,
                int64_t keep) {
  // A row the bounded searches found holds every wanted word already; the others are
  // parsed.
  b.sql("(SELECT l.id, g.a, v.id IS NOT NULL OR ");
  b.matches(allColumnsOf("l."), wordsText(rq));
  b.sql(" > 0 AS w, 0 AS found FROM tindex l LEFT JOIN (");
  naturalLanguageSearch(b, rq, sq, "tindex", keep, "");
  b.sql(") g ON g.id = l.id LEFT JOIN (");
  wordsSearches(b, rq, sq, "tindex", wordsBound(rq, keep), "", " UNION ");
  b.sql(") v ON v.id = l.id WHERE l.id IN (");
  b.sql(idList);
  b.sql(")");
  b.enabledAndAdditions(sq.additions, "l.");
  b.sql(" AND (g.a IS NOT NULL OR v.id IS NOT NULL");
  if (oneWord(rq)) {
    b.sql(" AND NOT EXISTS (SELECT 1 FROM tindex WHERE ");
    b.relevance(kAllColumns, rq.scoreText);
    b.enabledAndAdditions(sq.additions);
    b.sql(")");
  }
  b.sql("))");
}

// Each candidate of the pool ("c": id, a, w, found) tested for its terms and scored:
// the tier (every wanted term) and, with phrases or signs, whether the row is a result
// at all. A boolean match of a candidate parses its whole row, which costs more than
// the searches, so a plain query's tier is the second search's finding where that
// search held every such row. Phrases and signs are tested on the best `tested`
// candidates by that finding and the score only, each row parsed once.
template <typename Pool>
void scoredCandidates(StatementBuilder& b, const RelevanceQuery& rq, std::string_view table, int64_t tested,
                      Pool pool) {
  const std::string allFound = "c.found >= " + std::to_string(kWordsKeep);
  if (rq.plainWords) {
    b.sql("SELECT id, tier, s FROM (SELECT t.id, ");
    if (oneWord(rq)) {
      b.sql("1");
    } else {
      b.sql("c.w OR " + allFound + " AND ");
      b.matches(kAllColumns, rq.allText);
      b.sql(" > 0");
      siteWordTiers(b, rq, "t.");
    }
    b.sql(" AS tier, ");
    relevanceScore(b, rq, "t.", "IFNULL(c.a, 0)");
    b.sql(" AS s FROM ");
    pool();
    b.sql(" c JOIN ");
    b.sql(table);
    b.sql(" t ON t.id = c.id) r");
    return;
  }
  // With a single wanted term, or every wanted term required, a row holding some holds
  // all, and a row is a result only in tier 1.
  const bool someTerms = rq.wanted > 1 && rq.required < rq.wanted;
  // Where the all-words search looked for every term itself, a row it found is of tier 1
  // and kept without a parse.
  const bool found = rq.singleWords;
  b.sql("SELECT id, tier, s FROM (SELECT q.id, ");
  b.sql(found ? "(q.w OR q.whole AND " : "((q.w OR q.whole) AND ");
  b.matches(kAllColumns, rq.allText);
  b.sql(" > 0");
  siteWordTiers(b, rq, "u.");
  b.sql(") AS tier, q.s, ");
  if (someTerms) {
    if (found) b.sql("q.w OR ");
    b.matches(kAllColumns, rq.anyText);
    b.sql(" > 0");
  } else {
    b.sql("1");
  }
  if (!rq.excludedPhrases.empty()) {
    b.sql(" AND ");
    b.matches(kAllColumns, rq.excludedPhrases);
    b.sql(" = 0");
  }
  b.sql(" AS kept FROM (SELECT t.id, c.w, " + allFound + " AS whole, ");
  relevanceScore(b, rq, "t.", "IFNULL(c.a, 0)");
  b.sql(" AS s FROM ");
  pool();
  b.sql(" c JOIN ");
  b.sql(table);
  b.sql(" t ON t.id = c.id ORDER BY c.w DESC, s DESC, t.id DESC LIMIT ");
  b.sql(std::to_string(tested));
  b.sql(") q JOIN ");
  b.sql(table);
  b.sql(" u ON u.id = q.id");
  b.sql(someTerms ? " HAVING kept" : " HAVING tier AND kept");
  b.sql(") r");
}

// The page's reach (limit plus offset) and the candidates each search keeps for it.
struct Reach {
  int64_t page = 0;  // limit plus offset; 0 for a page the statement cannot reach
  int64_t pool = 0;  // the best candidates ranked for the page
  int64_t keep = 0;  // the candidates of the natural-language search
};

// The body's phrase boost reorders the pool, but a row whose score, boosted, stays
// below that of the pool's row at the page's reach (by tier, then score) cannot reach
// the page whatever its body holds: its body is not searched. So the pool carries
// that row's tier and score ("rt", "rs"; NULL when the pool is shorter).
[[nodiscard]] bool boundsTheBody(const RelevanceQuery& rq, const Reach& reach) {
  return !rq.phraseText.empty() && reach.page > 0;
}

// The head of a page statement: the columns, then the pool's select, which bestPage
// closes.
void openPage(StatementBuilder& b, const RelevanceQuery& rq, const Reach& reach, bool idsOnly) {
  b.sql(idsOnly ? "SELECT k.id FROM (" : "SELECT x.id, x.url, x.title, x.description, x.body FROM (");
  if (!boundsTheBody(rq, reach)) return;
  const std::string n = std::to_string(reach.page);
  b.sql("SELECT id, tier, s, NTH_VALUE(tier, " + n + ") OVER w AS rt, NTH_VALUE(s, " + n +
        ") OVER w AS rs FROM (");
}

// The page of the scored candidates ("r": id, tier, s): their best pool, the body
// phrase looked for in that pool alone, and the page.
SearchStatement bestPage(StatementBuilder& b, const RelevanceQuery& rq, std::string_view table, const Reach& reach,
                         std::string_view limit, std::string_view offset) {
  b.sql(" ORDER BY tier DESC, s DESC, id DESC LIMIT ");
  b.sql(std::to_string(reach.pool));
  const bool bounded = boundsTheBody(rq, reach);
  if (bounded) {
    b.sql(") p WINDOW w AS (ORDER BY tier DESC, s DESC, id DESC ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
          "FOLLOWING)");
  }
  b.sql(") k JOIN ");
  b.sql(table);
  b.sql(" x ON x.id = k.id ORDER BY k.tier DESC, k.s");
  const std::string reachable = "k.rs IS NULL OR k.tier > k.rt OR k.s + " + std::string(kBodyPhraseBoost) + " >= k.rs";
  bodyPhraseBoost(b, rq, "x.body", bounded ? reachable : "");
  b.sql(" DESC, k.id DESC");
  b.page(limit, offset);
  return std::move(b).done();
}

[[nodiscard]] Reach reachOf(const RelevanceQuery& rq, std::string_view limit, std::string_view offset) {
  int64_t lim = 0;
  int64_t off = 0;
  // A page the statement cannot reach still gets a statement, which the server refuses
  // for its "-1" (see StatementBuilder::page).
  if (!parsePageCount(limit, lim) || !parsePageCount(offset, off)) lim = off = 0;
  Reach r;
  r.page = lim + off;
  r.pool = std::max(kRelevancePool, lim + off);
  // The index's order is not the score's, so a single word reads more of it.
  r.keep = (rq.words.size() == 1 ? kRelevanceOneWordReach : kRelevanceReach) * r.pool;
  return r;
}

// The frame of the local and the replica statements: the candidates, their best pool,
// and the page.
SearchStatement rankedPage(SearchStatement::Form form, const SearchQuery& sq, std::string_view table,
                           bool idsOnly, std::string_view limit, std::string_view offset) {
  const RelevanceQuery rq = readRelevanceQuery(sq.queryTyped);
  StatementBuilder b(form);
  const Reach reach = reachOf(rq, limit, offset);
  openPage(b, rq, reach, idsOnly);
  if (rq.prefixes.empty()) {
    scoredCandidates(b, rq, table, reach.pool, [&] { searchedPool(b, rq, sq, table, reach.keep); });
  } else {
    searchedCandidates(b, rq, sq, table, reach.pool);
  }
  return bestPage(b, rq, table, reach, limit, offset);
}

}  // namespace

SearchStatement relevanceStatement(const SearchQuery& sq, std::string_view limit, std::string_view offset) {
  return rankedPage(SearchStatement::Form::Relevance, sq, "tindex", false, limit, offset);
}

SearchStatement relevanceReplicaStatement(std::string_view shard, std::string_view repLim,
                                          std::string_view repOffset, const SearchQuery& sq) {
  return rankedPage(SearchStatement::Form::RelevanceReplica, sq, quoteIdentifier(shard), true, repLim, repOffset);
}

SearchStatement relevanceIdListStatement(const SearchQuery& sq, std::string_view idList, std::string_view limit,
                                         int64_t rangeOffset) {
  const RelevanceQuery rq = readRelevanceQuery(sq.queryTyped);
  StatementBuilder b(SearchStatement::Form::RelevanceIdList);
  const std::string offset = std::to_string(rangeOffset);
  if (rq.prefixes.empty()) {
    const Reach reach = reachOf(rq, limit, offset);
    openPage(b, rq, reach, false);
    scoredCandidates(b, rq, "tindex", reach.pool, [&] { listedPool(b, rq, sq, idList, reach.keep); });
    return bestPage(b, rq, "tindex", reach, limit, offset);
  }
  // The replicas' rows of a prefix were found by boolean searches, every one scored:
  // so are they here.
  b.idListRows(idList, sq.additions);
  b.sql(" ORDER BY ");
  b.matches(kAllColumns, rq.allText);
  b.sql(" > 0 DESC, ");
  relevanceScore(b, rq, "", "");
  bodyPhraseBoost(b, rq, "body");
  b.sql(" DESC, id DESC");
  b.page(limit, offset);
  return std::move(b).done();
}

}  // namespace tarn
