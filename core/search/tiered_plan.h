// The tiered plan of the weighted-branch ranking.
//
// The weights fall along the branches and rows of one weight come by id, so the first
// `limit + offset` rows of the ranking are among the first `limit + offset` rows, by
// id, of each branch. Each branch therefore gets a part of its own that finds its rows
// through the branch's own full-text index, tests the main condition and the filters
// per row on a second copy of the table (joined by primary key), and keeps the highest
// ids only. A part is skipped (a constant guard) once the parts of higher weight hold
// enough distinct ids, and so is the last part, the main condition's own search, which
// takes the rows that hold no branch. The union keeps each id's highest weight.
//
// An index search reads every match of its words before it keeps the highest ids, so
// a common word costs seconds on a large index. With `newestFirst`, a part on a short
// column of the whole index (not of a share) first looks at the rows of the newest ids
// (342 for each id it keeps, at most 4 104), row by row; when they hold a page, that
// page is the part's (every other match has a lower id) and its index search is
// skipped. The look is the part's first arm and is counted again before the index
// search, so a rare word reads those rows twice; as a part of its own, read by every
// later guard, it made the server's prepared statement grow about twofold with each
// such part.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/search_statement.h"

namespace tarn {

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
  // Parts on short columns first look at the newest ids (below). Only for the whole
  // index, and only where asked for: on 100 000 rows the looks cost the median query six
  // times what they save. Never on a share: it holds a fraction of the index, so its
  // common words cost a fraction, while every share pays for its look in full (on 8
  // shares of 1 000 000 rows the looks cost a fifth of the searches a second at 16
  // connections).
  bool newestFirst = false;
};

// The tiered form of a statement whose plain reference is `plain`, or `plain` itself
// where the tiered plan could answer differently (see needsPlainPlan) or the page
// numbers are not plain counts.
[[nodiscard]] SearchStatement tieredOrPlain(SearchStatement plain, TieredShape shape, std::string_view limit,
                                            std::string_view offset);

// The tiers of both short forms.
[[nodiscard]] std::vector<Tier> shortTiers(const std::string& q, const SearchQuery& sq);

// The tiers of both long forms.
[[nodiscard]] std::vector<Tier> longTiers(const std::string& quoted, const std::string& required,
                                          const std::string& touse);

// True when a bound text could make a full-text test driven by its index and the same
// test made row by row disagree (a "(" group, or a "-" before a phrase); a statement
// with such a text keeps the plain shape.
[[nodiscard]] bool needsPlainPlan(std::string_view text);

}  // namespace tarn
