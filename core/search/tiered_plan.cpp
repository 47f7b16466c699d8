#include "search/tiered_plan.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "search/statement_frame.h"

namespace tarn {
namespace {


// How many of the highest ids a part's first look reads row by row, for each row of
// the part's reach, and at most. A branch's index reads every match (about 14 us each
// on a large index) before it can keep the highest ids, so a common word costs
// seconds; the newest rows hold the page of such a word, at about 6 us a row of a
// short column. A word with fewer matches in this window is rare enough for its
// index, and pays for the look: a smaller page reads a window as much smaller, and
// deeper pages read no larger one.
constexpr int64_t kNewestPerReachRow = 342;
constexpr int64_t kNewestMost = 4104;

// The window of the newest ids for a part that keeps `reach` ids.
[[nodiscard]] std::string newestWindow(int64_t reach) {
  return std::to_string(std::min(kNewestMost, kNewestPerReachRow * std::max<int64_t>(reach, 1)));
}

// Whether text holds a term that can find a row: one with a letter or digit, not
// excluded by "-". A text without one finds nothing through the index at once, so
// reading the newest rows for it would only cost.
[[nodiscard]] bool mayFindRows(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view term = text.substr(start, end - start);
    if (!term.empty() && term.front() != '-')
      for (char c : term)
        if (isAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    start = end + 1;
  }
  return false;
}

// Short columns only: the body's row test costs about 40 us a row, as much as the
// index's matches it would save. The first look changes no answer, only the cost.
[[nodiscard]] bool looksAtNewestFirst(const Part& part, std::string_view mainText) {
  return part.column != "body" && mayFindRows(part.text) && mayFindRows(mainText);
}

// A leading `""` holds no word, but an index search with it re-parses every
// candidate's text; without it the same rows match.
[[nodiscard]] std::string indexText(std::string text) {
  if (text.starts_with("\"\"") && (text.size() == 2 || text[2] == ' ')) text.erase(0, 2);
  return text;
}

// For a phrase of plain ASCII words, "+w1 +w2 ..." over the words the index holds: it
// finds every row that holds the phrase without re-parsing a text, and the phrase is
// then tested on those rows alone. Empty when the phrase is anything else.
[[nodiscard]] std::string phraseCandidates(std::string_view text) {
  if (text.size() < 3 || text.front() != '"' || text.back() != '"') return {};
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  size_t start = 0;
  while (start <= inner.size()) {
    size_t end = inner.find(' ', start);
    if (end == std::string_view::npos) end = inner.size();
    std::string_view word = inner.substr(start, end - start);
    for (char c : word)
      if (!isAsciiAlnum(c)) return {};
    // ft_min_word_len is 2 on an index server; a shorter word is not in the index.
    if (word.size() >= 2 && word.size() <= kLongestIndexedWord) {
      if (!out.empty()) out += ' ';
      out += '+';
      out += word;
    }
    start = end + 1;
  }
  return out;
}

// A body phrase part: its words through the index, the phrase per row.
[[nodiscard]] Part phrasePart(std::string_view column, const std::string& phrase) {
  std::string words = phraseCandidates(phrase);
  if (words.empty()) return Part{column, indexText(phrase), {}};
  return Part{column, std::move(words), phrase};
}

SearchStatement tieredStatement(const TieredShape& shape) {
  StatementBuilder b(shape.form);
  const std::string reach = std::to_string(shape.limit + shape.offset);
  const std::string window = newestWindow(shape.limit + shape.offset);
  std::vector<std::string> names;
  // Skips a part once the parts before it (all of higher weight) hold enough ids.
  auto guard = [&](size_t higher) {
    if (higher == 0) return;
    b.sql("(SELECT COUNT(DISTINCT id) FROM (");
    for (size_t i = 0; i < higher; ++i) {
      if (i > 0) b.sql(" UNION ALL ");
      b.sql("SELECT id FROM ");
      b.sql(names[i]);
    }
    b.sql(") g) < ");
    b.sql(reach);
    b.sql(" AND ");
  };
  // The empty recursive arm makes the server compute a part once, however often the
  // guards read it.
  auto open = [&](int weight) {
    b.sql(names.empty() ? "WITH RECURSIVE " : ", ");
    std::string name(1, 'p');
    name += std::to_string(names.size());
    names.push_back(std::move(name));
    b.sql(names.back());
    b.sql(" (id, w) AS ((SELECT ");
    b.sql(weight > 0 ? "t.id, " : "id, ");
    b.sql(std::to_string(weight));
    b.sql(" FROM ");
    b.sql(shape.table);
  };
  auto close = [&](std::string_view idColumn) {
    b.sql(" ORDER BY ");
    b.sql(idColumn);
    b.sql(" DESC LIMIT ");
    b.sql(reach);
    b.sql(") UNION ALL SELECT id, w FROM ");
    b.sql(names.back());
    b.sql(" WHERE 0)");
  };

  // What a part tests per row, on the copy of the table that alias names: the filters,
  // the phrase of a body part, and the main condition.
  // The newest-ids look writes its matches as comparisons (matchesPerRow): a bare match
  // would let the optimizer drive the look by a full-text index instead of the ids.
  auto rowTests = [&](const Part& part, std::string_view alias, bool newest) {
    auto match = [&](std::string_view columns, const std::string& text) {
      newest ? b.matchesPerRow(columns, text) : b.matches(columns, text);
    };
    b.enabledAndAdditions(*shape.additions, alias);
    if (!part.rowText.empty()) {
      b.sql(" AND ");
      match(std::string(alias) + std::string(part.column), part.rowText);
    }
    b.sql(" AND ");
    match(allColumnsOf(alias), shape.mainText);
  };

  size_t higher = 0;
  for (const Tier& tier : shape.tiers) {
    for (const Part& part : tier.parts) {
      // Only where asked for (see TieredShape::newestFirst).
      const bool look = shape.newestFirst && looksAtNewestFirst(part, shape.mainText);
      // The part's rows among the newest ids on the copy alias names, each tested row by
      // row (the id range drives it, never the branch's index).
      auto newest = [&](std::string_view alias) {
        b.sql(alias);
        b.sql("id >= (SELECT MAX(id) - LEAST(MAX(id), ");
        b.sql(window);
        b.sql(") FROM ");
        b.sql(shape.table);
        b.sql(") AND ");
        b.matchesPerRow(std::string(alias) + std::string(part.column), part.text);
        rowTests(part, alias, true);
      };
      open(tier.weight);
      if (look) {
        // With a full page among the newest ids, that is the part's page, since every
        // other match has a lower id, and the index search below is skipped; otherwise
        // the index search's page holds these rows too (the union of the parts keeps
        // each id once).
        // The look is an arm of the part, not a part of its own: every part more that
        // the guards read makes the server's prepared statement about twice as large.
        b.sql(" t WHERE ");
        guard(higher);
        newest("t.");
        b.sql(" ORDER BY t.id DESC LIMIT ");
        b.sql(reach);
        b.sql(") UNION ALL (SELECT t.id, ");
        b.sql(std::to_string(tier.weight));
        b.sql(" FROM ");
        b.sql(shape.table);
      }
      // The join order is fixed so that the branch's index drives the part.
      b.sql(" t STRAIGHT_JOIN ");
      b.sql(shape.table);
      b.sql(" r ON r.id = t.id WHERE ");
      guard(higher);
      if (look) {
        b.sql("(SELECT COUNT(id) FROM (SELECT n.id FROM ");
        b.sql(shape.table);
        b.sql(" n WHERE ");
        newest("n.");
        b.sql(" LIMIT ");
        b.sql(reach);
        b.sql(") c) < ");
        b.sql(reach);
        b.sql(" AND ");
      }
      b.matches("t." + std::string(part.column), part.text);
      rowTests(part, "r.", false);
      close("t.id");
    }
    higher = names.size();
  }
  open(0);
  b.sql(" WHERE ");
  guard(higher);
  b.matches(kAllColumns, shape.mainText);
  b.enabledAndAdditions(*shape.additions);
  close("id");

  b.sql(shape.idsOnly ? " SELECT id FROM (SELECT id, MAX(w) AS w FROM ("
                      : " SELECT x.id, x.url, x.title, x.description, x.body FROM (SELECT id, MAX(w) AS w FROM (");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) b.sql(" UNION ALL ");
    b.sql("SELECT id, w FROM ");
    b.sql(names[i]);
  }
  b.sql(") u GROUP BY id");
  const std::string page = " LIMIT " + std::to_string(shape.limit) + " OFFSET " + std::to_string(shape.offset);
  if (shape.idsOnly) {
    b.sql(") k ORDER BY w DESC, id DESC");
    b.sql(page);
  } else {
    // The wide columns are read for the page's rows only.
    b.sql(" ORDER BY w DESC, id DESC");
    b.sql(page);
    b.sql(") k JOIN tindex x ON x.id = k.id ORDER BY k.w DESC, k.id DESC");
  }
  return std::move(b).done();
}

}  // namespace

SearchStatement tieredOrPlain(SearchStatement plain, TieredShape shape, std::string_view limit,
                              std::string_view offset) {
  for (const std::string& text : plain.params)
    if (needsPlainPlan(text)) return plain;
  if (!parsePageCount(limit, shape.limit) || !parsePageCount(offset, shape.offset)) return plain;
  return tieredStatement(shape);
}

std::vector<Tier> shortTiers(const std::string& q, const SearchQuery& sq) {
  std::vector<Tier> tiers;
  tiers.push_back({30, {Part{"tags", indexText(q), {}}}});
  if (sq.urlDetected) tiers.push_back({25, {Part{"url", indexText(collapseApostrophes(sq.isURL)), {}}}});
  tiers.push_back({20, {Part{"title", indexText(q), {}}}});
  return tiers;
}

std::vector<Tier> longTiers(const std::string& quoted, const std::string& required, const std::string& touse) {
  std::vector<Tier> tiers;
  tiers.push_back({30, {Part{"tags", indexText(quoted), {}}}});
  tiers.push_back({20, {Part{"title", indexText(quoted), {}}}});
  tiers.push_back({15, {phrasePart("body", quoted), Part{"description", indexText(quoted), {}}}});
  tiers.push_back({14, {Part{"title", indexText(required), {}}}});
  tiers.push_back({13, {Part{"title", indexText(touse), {}}}});
  return tiers;
}

bool needsPlainPlan(std::string_view text) {
  if (text.find('(') != std::string_view::npos) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-') continue;
    size_t j = i + 1;
    while (j < text.size() && std::string_view("-+<>~").find(text[j]) != std::string_view::npos) ++j;
    if (j < text.size() && text[j] == '"') return true;
  }
  return false;
}

}  // namespace tarn
