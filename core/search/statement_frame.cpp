#include "search/statement_frame.h"

#include <optional>
#include <utility>

#include "base/decimal.h"
#include "base/text.h"

namespace tarn {
namespace {

// A limit or offset as the caller computed it: an optional "-" and digits. A negative
// number stays as it is so the server refuses the statement.
constexpr DecimalSyntax kPageNumberSyntax{.minus = true};

// A limit or offset that a statement can add up: plain digits, few enough that their
// sum cannot overflow.
constexpr DecimalSyntax kCountSyntax{.maxLength = 15};

}  // namespace

bool parsePageCount(std::string_view s, int64_t& out) {
  const std::optional<int64_t> n = parseDecimal(s, kCountSyntax);
  if (!n) return false;
  out = *n;
  return true;
}

std::string allColumnsOf(std::string_view alias) {
  std::string out(alias);
  for (char c : kAllColumns) {
    out += c;
    if (c == ' ') out += alias;
  }
  return out;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

void StatementBuilder::bind(std::string value) {
  st_.text += '?';
  st_.params.push_back(std::move(value));
}

void StatementBuilder::matches(std::string_view columns, std::string value) {
  sql("MATCH(");
  sql(columns);
  sql(") AGAINST(");
  bind(std::move(value));
  sql(" IN BOOLEAN MODE)");
}

void StatementBuilder::matchesPerRow(std::string_view columns, std::string value) {
  // A match is a row test where it is not 0, as in a WHERE clause of its own; compared
  // so, it is no search the optimizer could drive by the index.
  matches(columns, std::move(value));
  sql(" <> 0");
}

void StatementBuilder::relevance(std::string_view columns, std::string value) {
  sql("MATCH(");
  sql(columns);
  sql(") AGAINST(");
  bind(std::move(value));
  sql(")");
}

void StatementBuilder::contains(std::string_view column, std::string value) {
  sql("LOCATE(");
  bind(std::move(value));
  sql(", ");
  sql(column);
  sql(") > 0");
}

void StatementBuilder::enabledAndAdditions(const std::vector<Addition>& additions, std::string_view alias) {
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

void StatementBuilder::idListRows(std::string_view idList, const std::vector<Addition>& additions) {
  sql("SELECT ");
  sql(kRowColumns);
  sql(" FROM tindex WHERE id IN (");
  sql(idList);
  sql(")");
  enabledAndAdditions(additions);
}

void StatementBuilder::then(int weight) {
  sql(" THEN ");
  sql(std::to_string(weight));
}

void StatementBuilder::page(std::string_view limit, std::string_view offset) {
  sql(" LIMIT ");
  sql(isDecimal(limit, kPageNumberSyntax) ? limit : "-1");
  sql(" OFFSET ");
  sql(isDecimal(offset, kPageNumberSyntax) ? offset : "-1");
}

}  // namespace tarn
