/*
 * Turns a parsed search into short notes for the results page. filterLine and hasPreferenceFilter
 * walk the query's additions, while unknownShortcut runs findBang and bangTarget again on the raw
 * text. No state is kept between calls.
 */
#include "pages/search_notes.h"

#include <vector>

#include "base/text.h"
#include "pages/bangs.h"

namespace tarn {
namespace {

[[nodiscard]] std::string lastDays(int days) {
  switch (days) {
    case 1: return "indexed in the last day";
    case 7: return "indexed in the last week";
    case 30: return "indexed in the last month";
    case 365: return "indexed in the last year";
  }
  // The plural fits because 1 has its own case above.
  return "indexed in the last " + std::to_string(days) + " days";
}

[[nodiscard]] bool isTimeOption(std::string_view option) {
  return option == "td" || option == "tw" || option == "tm" || option == "ty";
}

}  // namespace

std::string filterLine(const SearchQuery& sq) {
  std::vector<std::string> parts;
  for (const Addition& a : sq.additions) {
    switch (a.kind) {
      case Addition::Kind::Site:
        parts.push_back("whose address contains “" + collapseApostrophes(a.site) + "”");
        break;
      case Addition::Kind::TimeWindow: parts.push_back(lastDays(a.days)); break;
      case Addition::Kind::Worksafe: parts.push_back("marked work-safe"); break;
      case Addition::Kind::HttpOnly: parts.push_back("reachable over plain HTTP"); break;
    }
  }
  if (parts.empty()) return {};
  std::string line = "Showing only pages ";
  for (size_t i = 0; i < parts.size(); ++i) {
    // The last part is joined by "and", earlier ones by commas: three parts read "a, b and c", two
    // read "a and b".
    if (i > 0) line += i + 1 == parts.size() ? " and " : ", ";
    line += parts[i];
  }
  return line + ".";
}

bool hasPreferenceFilter(const SearchQuery& sq) {
  for (const Addition& a : sq.additions)
    if (a.kind == Addition::Kind::Worksafe || a.kind == Addition::Kind::HttpOnly) return true;
  return false;
}

std::string unknownShortcut(std::string_view query) {
  const BangFound bang = findBang(query);
  // findBang keeps the case of a query without a space, so "!TD" alone does not match the time
  // option, while "cats !TD" does.
  if (bang.mark != '!' || bang.redirect.empty() || isTimeOption(bang.redirect) || !bangTarget(bang).empty())
    return {};
  return "!" + bang.redirect;
}

}  // namespace tarn
