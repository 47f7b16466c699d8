#include "search/statements.h"

#include <utility>

#include "base/ascii.h"
#include "base/text.h"

namespace tarn {
namespace {

constexpr std::string_view kAllColumns = "tags, body, description, title, url";
constexpr std::string_view kRowColumns = "id, url, title, description, body";

// A limit or offset as the caller computed it: an optional "-" and digits. A negative
// number stays as it is so the server refuses the statement.
[[nodiscard]] bool isDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!isAsciiDigit(c)) return false;
  return true;
}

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
  void enabledAndAdditions(const std::vector<Addition>& additions) {
    sql(" AND enable = '1'");
    for (const Addition& a : additions) {
      switch (a.kind) {
        case Addition::Kind::Site: {
          std::string pattern = "%";
          pattern += collapseApostrophes(a.site);
          pattern += '%';
          sql(" AND url LIKE ");
          bind(std::move(pattern));
          break;
        }
        case Addition::Kind::TimeWindow:
          sql(" AND date > NOW() - INTERVAL ");
          sql(std::to_string(a.days));
          sql(" DAY");
          break;
        case Addition::Kind::Worksafe:
          sql(" AND worksafe = '1'");
          break;
        case Addition::Kind::HttpOnly:
          sql(" AND http = '1'");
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
    sql(isDecimal(limit) ? limit : "-1");
    sql(" OFFSET ");
    sql(isDecimal(offset) ? offset : "-1");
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

SearchStatement replicaIdStatement(std::string_view shard, std::string_view repLimStr,
                             std::string_view repOffsetStr, const SearchQuery& sq) {
  const std::string table = quoteIdentifier(shard);
  const bool useLongForm = (!sq.exactMatch || sq.flagssetbyuser > 0) && !sq.urlDetected &&
                         !sq.oneword && sq.wordcount != 0;
  if (useLongForm) {
    return longForm(SearchStatement::Form::ReplicaLong, "id", table, sq.reqwordQuery_filtered,
                    sq.queryWithQuotes_filtered, sq.reqwordQuery_filtered,
                    sq.querytouse_filtered, sq.additions, repLimStr, repOffsetStr);
  }
  return shortForm(SearchStatement::Form::ReplicaShort, "id", table,
                   sq.queryWithQuotesAndFlags_filtered, sq, repLimStr, repOffsetStr);
}

SearchStatement localStatement(const SearchQuery& sq, const FanoutOutcome& fan, std::string_view lim,
                         std::string_view offset) {
  // An id list that is not plain digits and commas is never written into a statement;
  // the local full-text search then serves the request.
  if (fan.serverCount == fan.numServers && fan.numServers > 0 && !fan.repsearchfail &&
      isIdList(fan.idList)) {
    return idListStatement(sq, fan.idList, lim, fan.rangeOffset);
  }
  if (sq.exactMatch || sq.urlDetected || sq.oneword || sq.wordcount == 0) {
    return shortForm(SearchStatement::Form::LocalShort, kRowColumns, "tindex",
                     collapseApostrophes(sq.queryWithQuotesAndFlags), sq, lim, offset);
  }
  return longForm(SearchStatement::Form::LocalLong, kRowColumns, "tindex",
                  collapseApostrophes(sq.querytouse), collapseApostrophes(sq.queryWithQuotes),
                  collapseApostrophes(sq.reqwordQuery), collapseApostrophes(sq.querytouse),
                  sq.additions, lim, offset);
}

}  // namespace tarn
