#include "search/statements.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/text.h"

namespace tarn {
namespace {

constexpr std::string_view kAllColumns = "tags, body, description, title, url";
constexpr std::string_view kRowColumns = "id, url, title, description, body";

// A limit or offset as the caller computed it: an optional "-" and digits. A negative
// number stays as it is so the server refuses the statement.
constexpr DecimalSyntax kPageNumberSyntax{.minus = true};

// The replicas' ids as the fan-out joined them: digit runs separated by single commas.
[[nodiscard]] bool isIdList(std::string_view s) {
  bool needDigit = true;
  for (char c : s) {
    if (isAsciiDigit(c)) {
      needDigit = false;
    } else if (c == ',' && !needDigit) {
      needDigit = true;
    } else {
      return false;
    }
  }
  return !needDigit;
}

// Builds one statement: fixed SQL goes into the text, every value behind a "?".
class Builder {
 public:
  explicit Builder(SearchStatement::Form form) { st_.form = form; }

  void sql(std::string_view s) { st_.text += s; }

  void bind(std::string value) {
    st_.text += '?';
    st_.params.push_back(std::move(value));
  }

  // `columns` match `value` in boolean mode.
  void matches(std::string_view columns, std::string value) {
    sql("MATCH(");
    sql(columns);
    sql(") AGAINST(");
    bind(std::move(value));
    sql(" IN BOOLEAN MODE)");
  }

  // `column` contains `value`.
  void contains(std::string_view column, std::string value) {
    sql("LOCATE(");
    bind(std::move(value));
    sql(", ");
    sql(column);
    sql(") > 0");
  }

  // The shared tail of every row filter: enabled rows that pass every filter, in order.
  // alias ("r.") qualifies the columns when the statement reads the table twice.
  void enabledAndAdditions(const std::vector<Addition>& additions, std::string_view alias = "") {
    sql(" AND ");
    sql(alias);
    sql("enable = '1'");
    for (const Addition& a : additions) {
      sql(" AND ");
      sql(alias);
      switch (a.kind) {
        case Addition::Kind::Site: {
          std::string pattern = "%";
          pattern += collapseApostrophes(a.site);
          pattern += '%';
          sql("url LIKE ");
          bind(std::move(pattern));
          break;
        }
        case Addition::Kind::TimeWindow:
          sql("date > NOW() - INTERVAL ");
          sql(std::to_string(a.days));
          sql(" DAY");
          break;
        case Addition::Kind::Worksafe:
          sql("worksafe = '1'");
          break;
        case Addition::Kind::HttpOnly:
          sql("http = '1'");
          break;
      }
    }
  }

  void beginRanking() { sql(" ORDER BY CASE"); }
  void when() { sql(" WHEN "); }
  void then(int weight) {
    sql(" THEN ");
    sql(std::to_string(weight));
  }
  // Rows without a weight get NULL, which comes last in descending order.
  void endRanking() { sql(" END DESC, id DESC"); }

  // A text that is not a decimal number never reaches the statement; "-1" stands in so
  // that the server refuses it as it refuses any negative number.
  void page(std::string_view limit, std::string_view offset) {
    sql(" LIMIT ");
    sql(isDecimal(limit, kPageNumberSyntax) ? limit : "-1");
    sql(" OFFSET ");
    sql(isDecimal(offset, kPageNumberSyntax) ? offset : "-1");
  }

  [[nodiscard]] SearchStatement done() && { return std::move(st_); }

 private:
  SearchStatement st_;
};

// The frame of both full-text short forms: main text `q` everywhere, and the url
// phrase when the query is an address.
SearchStatement shortForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                    const std::string& q, const SearchQuery& sq, std::string_view limit,
                    std::string_view offset) {
  Builder b(form);
  b.sql("SELECT ");
  b.sql(columns);
  b.sql(" FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(kAllColumns, q);
  b.enabledAndAdditions(sq.additions);
  b.beginRanking();
  b.when();
  b.matches("tags", q);
  b.then(30);
  if (sq.urlDetected) {
    b.when();
    b.matches("url", collapseApostrophes(sq.isURL));
    b.then(25);
  }
  b.when();
  b.matches("title", q);
  b.then(20);
  b.endRanking();
  b.page(limit, offset);
  return std::move(b).done();
}

// The frame of both full-text long forms, which differ only in their texts.
SearchStatement longForm(SearchStatement::Form form, std::string_view columns, std::string_view table,
                   const std::string& mainText, const std::string& quoted,
                   const std::string& required, const std::string& touse,
                   const std::vector<Addition>& additions, std::string_view limit,
                   std::string_view offset) {
  Builder b(form);
  b.sql("SELECT ");
  b.sql(columns);
  b.sql(" FROM ");
  b.sql(table);
  b.sql(" WHERE ");
  b.matches(kAllColumns, mainText);
  b.enabledAndAdditions(additions);
  b.beginRanking();
  b.when();
  b.matches("tags", quoted);
  b.then(30);
  b.when();
  b.matches("title", quoted);
  b.then(20);
  b.when();
  b.matches("body", quoted);
  b.sql(" OR ");
  b.matches("description", quoted);
  b.then(15);
  b.when();
  b.matches("title", required);
  b.then(14);
  b.when();
  b.matches("title", touse);
  b.then(13);
  b.endRanking();
  b.page(limit, offset);
  return std::move(b).done();
}

// ---- The tiered plan ----------------------------------------------------------------
//
// The weights fall along the branches and rows of one weight come by id, so the first
// `limit + offset` rows of the ranking are among the first `limit + offset` rows, by
// id, of each branch. Each branch therefore gets a part of its own that finds its rows
// through the branch's own full-text index, tests the main condition and the filters
// per row on a second copy of the table (joined by primary key), and keeps the highest
// ids only. A part is skipped (a constant guard) once the parts of higher weight hold
// enough distinct ids, and so is the last part, the main condition's own search, which
// takes the rows that hold no branch. The union keeps each id's highest weight.

// One index-driven search of a part: `text` through the full-text index of `column`;
// when `rowText` is set, the rows found must also match it on `column`, tested per row.
struct Part {
  std::string_view column;
  std::string text;
  std::string rowText;
};

// The parts of one weight.
struct Tier {
  int weight;
  std::vector<Part> parts;
};

struct TieredShape {
  SearchStatement::Form form;
  std::string table;  // quoted identifier or "tindex"
  bool idsOnly;       // the replica statement returns ids alone
  std::string mainText;
  std::vector<Tier> tiers;
  const std::vector<Addition>* additions;
  int64_t limit;
  int64_t offset;
};

constexpr std::string_view kRowAllColumns = "r.tags, r.body, r.description, r.title, r.url";

// The full-text parser's longest word; longer words are not in the index.
constexpr size_t kLongestIndexedWord = 84;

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

// A limit or offset that a tiered statement can add up: plain digits, few enough that
// their sum cannot overflow.
constexpr DecimalSyntax kCountSyntax{.maxLength = 15};

SearchStatement tieredStatement(const TieredShape& shape) {
  Builder b(shape.form);
  const std::string reach = std::to_string(shape.limit + shape.offset);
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

  size_t higher = 0;
  for (const Tier& tier : shape.tiers) {
    for (const Part& part : tier.parts) {
      open(tier.weight);
      // The join order is fixed so that the branch's index drives the part.
      b.sql(" t STRAIGHT_JOIN ");
      b.sql(shape.table);
      b.sql(" r ON r.id = t.id WHERE ");
      guard(higher);
      b.matches("t." + std::string(part.column), part.text);
      b.enabledAndAdditions(*shape.additions, "r.");
      if (!part.rowText.empty()) {
        b.sql(" AND ");
        b.matches("r." + std::string(part.column), part.rowText);
      }
      b.sql(" AND ");
      b.matches(kRowAllColumns, shape.mainText);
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

// The tiered form of a statement whose plain reference is `plain`, or `plain` itself
// where the tiered plan could answer differently (see needsPlainPlan) or the page
// numbers are not plain counts.
SearchStatement tieredOrPlain(SearchStatement plain, TieredShape shape, std::string_view limit,
                              std::string_view offset) {
  for (const std::string& text : plain.params)
    if (needsPlainPlan(text)) return plain;
  const std::optional<int64_t> lim = parseDecimal(limit, kCountSyntax), off = parseDecimal(offset, kCountSyntax);
  if (!lim || !off) return plain;
  shape.limit = *lim;
  shape.offset = *off;
  return tieredStatement(shape);
}

// The tiers of both short forms.
std::vector<Tier> shortTiers(const std::string& q, const SearchQuery& sq) {
  std::vector<Tier> tiers;
  tiers.push_back({30, {Part{"tags", indexText(q), {}}}});
  if (sq.urlDetected) tiers.push_back({25, {Part{"url", indexText(collapseApostrophes(sq.isURL)), {}}}});
  tiers.push_back({20, {Part{"title", indexText(q), {}}}});
  return tiers;
}

// The tiers of both long forms.
std::vector<Tier> longTiers(const std::string& quoted, const std::string& required, const std::string& touse) {
  std::vector<Tier> tiers;
  tiers.push_back({30, {Part{"tags", indexText(quoted), {}}}});
  tiers.push_back({20, {Part{"title", indexText(quoted), {}}}});
  tiers.push_back({15, {phrasePart("body", quoted), Part{"description", indexText(quoted), {}}}});
  tiers.push_back({14, {Part{"title", indexText(required), {}}}});
  tiers.push_back({13, {Part{"title", indexText(touse), {}}}});
  return tiers;
}

SearchStatement idListStatement(const SearchQuery& sq, std::string_view idList,
                          std::string_view limit, int64_t rangeOffset) {
  const std::string plain = collapseApostrophes(sq.queryNoQuotesOrFlags);
  Builder b(SearchStatement::Form::IdList);
  b.sql("SELECT ");
  b.sql(kRowColumns);
  b.sql(" FROM tindex WHERE id IN (");
  b.sql(idList);
  b.sql(")");
  b.enabledAndAdditions(sq.additions);
  b.beginRanking();
  b.when();
  b.contains("tags", plain);
  b.then(30);
  if (sq.urlDetected) {
    b.when();
    b.contains("url", plain);
    b.then(25);
  }
  b.when();
  b.contains("title", plain);
  b.then(20);
  b.when();
  b.contains("body", plain);
  b.sql(" OR ");
  b.contains("description", plain);
  b.then(15);
  if (!sq.partialLocate.empty()) {
    b.when();
    for (size_t i = 0; i < sq.partialLocate.size(); ++i) {
      if (i > 0) b.sql(" OR ");
      b.contains("title", collapseApostrophes(sq.partialLocate[i]));
    }
    b.then(10);
  }
  b.endRanking();
  b.page(limit, std::to_string(rangeOffset));
  return std::move(b).done();
}

// The local full-text search takes its short form for an exact phrase, an address, one
// word or no word.
[[nodiscard]] bool localShortForm(const SearchQuery& sq) {
  return sq.exactMatch || sq.urlDetected || sq.oneword || sq.wordcount == 0;
}

}  // namespace

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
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

SearchStatement replicaIdStatement(std::string_view shard, std::string_view repLimStr,
                             std::string_view repOffsetStr, const SearchQuery& sq, SearchPlan plan) {
  const std::string table = quoteIdentifier(shard);
  const bool useLongForm = (!sq.exactMatch || sq.flagssetbyuser > 0) && !sq.urlDetected &&
                         !sq.oneword && sq.wordcount != 0;
  if (useLongForm) {
    SearchStatement plain =
        longForm(SearchStatement::Form::ReplicaLong, "id", table, sq.reqwordQuery_filtered,
                 sq.queryWithQuotes_filtered, sq.reqwordQuery_filtered, sq.querytouse_filtered,
                 sq.additions, repLimStr, repOffsetStr);
    if (plan == SearchPlan::Plain) return plain;
    return tieredOrPlain(std::move(plain),
                         {SearchStatement::Form::ReplicaLong, table, true, sq.reqwordQuery_filtered,
                          longTiers(sq.queryWithQuotes_filtered, sq.reqwordQuery_filtered,
                                    sq.querytouse_filtered),
                          &sq.additions, 0, 0},
                         repLimStr, repOffsetStr);
  }
  SearchStatement plain = shortForm(SearchStatement::Form::ReplicaShort, "id", table,
                                    sq.queryWithQuotesAndFlags_filtered, sq, repLimStr, repOffsetStr);
  if (plan == SearchPlan::Plain) return plain;
  return tieredOrPlain(std::move(plain),
                       {SearchStatement::Form::ReplicaShort, table, true, sq.queryWithQuotesAndFlags_filtered,
                        shortTiers(sq.queryWithQuotesAndFlags_filtered, sq), &sq.additions, 0, 0},
                       repLimStr, repOffsetStr);
}

SearchStatement localStatement(const SearchQuery& sq, const FanoutOutcome& fan, std::string_view lim,
                         std::string_view offset, SearchPlan plan) {
  // An id list that is not plain digits and commas is never written into a statement;
  // the local full-text search then serves the request.
  if (fan.serverCount == fan.numServers && fan.numServers > 0 && !fan.repsearchfail &&
      isIdList(fan.idList)) {
    return idListStatement(sq, fan.idList, lim, fan.rangeOffset);
  }
  if (localShortForm(sq)) {
    const std::string q = collapseApostrophes(sq.queryWithQuotesAndFlags);
    SearchStatement plain = shortForm(SearchStatement::Form::LocalShort, kRowColumns, "tindex", q, sq, lim, offset);
    if (plan == SearchPlan::Plain) return plain;
    return tieredOrPlain(std::move(plain),
                         {SearchStatement::Form::LocalShort, "tindex", false, q, shortTiers(q, sq), &sq.additions, 0, 0},
                         lim, offset);
  }
  const std::string touse = collapseApostrophes(sq.querytouse);
  const std::string quoted = collapseApostrophes(sq.queryWithQuotes);
  const std::string required = collapseApostrophes(sq.reqwordQuery);
  SearchStatement plain = longForm(SearchStatement::Form::LocalLong, kRowColumns, "tindex", touse, quoted,
                                   required, touse, sq.additions, lim, offset);
  if (plan == SearchPlan::Plain) return plain;
  return tieredOrPlain(std::move(plain),
                       {SearchStatement::Form::LocalLong, "tindex", false, touse,
                        longTiers(quoted, required, touse), &sq.additions, 0, 0},
                       lim, offset);
}

SearchStatement localMatchCount(const SearchQuery& sq, int64_t bound) {
  Builder b(SearchStatement::Form::Fixed);
  b.sql("SELECT COUNT(*) FROM (SELECT 1 FROM tindex WHERE ");
  b.matches(kAllColumns, collapseApostrophes(localShortForm(sq) ? sq.queryWithQuotesAndFlags : sq.querytouse));
  b.enabledAndAdditions(sq.additions);
  b.sql(" LIMIT ");
  b.sql(std::to_string(bound < 0 ? 0 : bound));
  b.sql(") AS matching");
  return std::move(b).done();
}

}  // namespace tarn
