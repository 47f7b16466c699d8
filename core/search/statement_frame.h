// The frame every search statement shares: fixed SQL into the text, each value behind a
// "?", the full-text and containment tests, the row filter of `additions`, the weight
// ranking and the page. Every statement shape under search/ builds through it, so the
// rule that request texts are only ever bound lives here once. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/search_statement.h"

namespace tarn {

// The columns of the all-columns full-text index, and the columns a result row reads.
inline constexpr std::string_view kAllColumns = "tags, body, description, title, url";
// kAllColumns, each qualified by alias ("r.").
[[nodiscard]] std::string allColumnsOf(std::string_view alias);
inline constexpr std::string_view kRowColumns = "id, url, title, description, body";

// The full-text parser's longest word; longer words are not in the index.
inline constexpr size_t kLongestIndexedWord = 84;

// A limit or offset that a statement can add up: plain digits, no overflow.
[[nodiscard]] bool parsePageCount(std::string_view s, int64_t& out);

// `shard` as a quoted identifier: backticks around it, an inner backtick doubled.
[[nodiscard]] std::string quoteIdentifier(std::string_view name);

// Builds one statement: fixed SQL goes into the text, every value behind a "?".
class StatementBuilder {
 public:
  explicit StatementBuilder(SearchStatement::Form form) { st_.form = form; }

  // Fixed SQL, never a request text.
  void sql(std::string_view s) { st_.text += s; }
  // A "?" in the text, and value bound to it.
  void bind(std::string value);

  // `columns` match `value` in boolean mode.
  void matches(std::string_view columns, std::string value);
  // `columns` match `value` in boolean mode, as a comparison tested on each row the
  // statement reads, so the optimizer never drives the statement by that index.
  void matchesPerRow(std::string_view columns, std::string value);
  // The natural-language relevance of `columns` for `value`.
  void relevance(std::string_view columns, std::string value);
  // `column` contains `value`.
  void contains(std::string_view column, std::string value);

  // The shared tail of every row filter: enabled rows that pass every filter, in order.
  // alias ("r.") qualifies the columns when the statement reads the table twice.
  void enabledAndAdditions(const std::vector<Addition>& additions, std::string_view alias = "");

  // The frame of an id-list statement: the result columns of the enabled rows of
  // tindex whose ids are in idList (digits and commas, checked by the caller) that pass
  // every filter.
  void idListRows(std::string_view idList, const std::vector<Addition>& additions);

  // The weighted branches: ORDER BY CASE WHEN test THEN weight ... END DESC, id DESC.
  void beginRanking() { sql(" ORDER BY CASE"); }
  void when() { sql(" WHEN "); }
  void then(int weight);
  // Rows without a weight get NULL, which comes last in descending order.
  void endRanking() { sql(" END DESC, id DESC"); }

  // LIMIT and OFFSET from decimal texts; a text that is not a decimal number never
  // reaches the statement, "-1" stands in so that the server refuses it.
  void page(std::string_view limit, std::string_view offset);

  [[nodiscard]] SearchStatement done() && { return std::move(st_); }

 private:
  SearchStatement st_;
};

}  // namespace tarn
