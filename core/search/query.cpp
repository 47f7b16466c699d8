#include "search/query.h"

#include "base/text.h"

namespace tarn {
namespace {

constexpr auto npos = std::string::npos;
constexpr std::string_view kSite = "site:";
constexpr std::string_view kHttpsSuffix = " -https";

// Cuts the first "site:" directive out of both texts (still equal here) and returns
// true when it makes a site condition. Positions are taken from the query itself,
// never from a lower-cased copy.
bool cutSite(std::string& query, std::string& queryNoQuotes, std::string& siteURL) {
  size_t sitePos = findIgnoringAsciiCase(query, kSite);
  if (sitePos == npos) return false;
  size_t space = query.find(' ', sitePos);  // sitePos + siteEnd; "site:" holds no space
  size_t urlStart = sitePos + kSite.size();
  bool made = true;
  if (space != npos && sitePos > 1) {
    siteURL = query.substr(urlStart, space - urlStart);
    query = query.substr(0, sitePos - 1) + query.substr(space);
  } else if (space != npos && sitePos == 0) {
    siteURL = query.substr(urlStart, space - urlStart);
    query.erase(0, space + 1);
  } else if (space == npos && sitePos > 1) {
    siteURL = query.substr(urlStart);
    query.resize(sitePos - 1);
  } else {
    // A bare "site:" at the start (or behind one byte) leaves an address to search for.
    if (query.size() > kSite.size()) query.erase(0, kSite.size());
    made = false;
  }
  queryNoQuotes = query;
  return made;
}

// Cuts the option after " !" (else " &") in the last word, or after a leading "!" or
// "&" word, out of both texts and returns it as written.
std::string cutOption(std::string& query, std::string& queryNoQuotes) {
  size_t location = query.find(" !");
  if (location == npos) location = query.find(" &");
  if (location != npos && query.find(' ', location + 1) == npos) {
    std::string option = query.substr(location + 2);
    query.resize(location);
    queryNoQuotes.resize(location);  // also drops a " -https" that follows the option
    return option;
  }
  size_t space = query.find(' ');
  if (!query.empty() && (query[0] == '!' || query[0] == '&') && space != npos) {
    std::string option = query.substr(1, space - 1);
    query.erase(0, space + 1);
    queryNoQuotes.erase(0, queryNoQuotes.find(' ') + 1);
    return option;
  }
  return {};
}

int timeWindowDays(std::string_view option) {
  if (option == "td") return 1;
  if (option == "tw") return 7;
  if (option == "tm") return 30;
  if (option == "ty") return 365;
  return 0;
}

}  // namespace

CutQuery cutQuery(std::string_view q, const QueryBounds& bounds) {
  size_t end = q.size();
  if (end > bounds.bytes) {
    end = bounds.bytes;
    // A code point is kept whole or not at all.
    while (end > 0 && (static_cast<unsigned char>(q[end]) & 0xC0) == 0x80) --end;
  }
  size_t words = 0, stars = 0;
  for (size_t i = 0; i < end; ++i) {
    if (q[i] == '*' && ++stars > bounds.prefixes) {
      end = i;
      break;
    }
    if (q[i] != ' ' && (i == 0 || q[i - 1] == ' ') && ++words > bounds.words) {
      end = i;
      break;
    }
  }
  bool cut = end < q.size();
  if (cut)
    while (end > 0 && q[end - 1] == ' ') --end;
  return {q.substr(0, end), cut};
}

SearchQuery readDirectives(std::string_view q, bool worksafe, bool& filterHTTPS) {
  SearchQuery sq;
  std::string& query = sq.query;
  std::string& queryNoQuotes = sq.queryNoQuotes;

  query = replaceAll(replaceAll(q, "'", "''"), "- ", " ");
  if (!query.empty() && query.back() == ' ') query.pop_back();
  if (query.size() > 1 && query.front() == ' ') query.erase(0, 1);
  queryNoQuotes = query;

  bool siteCondition = cutSite(query, queryNoQuotes, sq.siteURL);

  // queryNoQuotes keeps the suffix, so the word analysis finds "-https" as an excluded word.
  if (query.size() > kHttpsSuffix.size() &&
      findIgnoringAsciiCase(std::string_view(query).substr(query.size() - kHttpsSuffix.size()),
                            kHttpsSuffix) == 0) {
    query.resize(query.size() - kHttpsSuffix.size());
    filterHTTPS = true;
  }

  sq.option = lowerSimple(cutOption(query, queryNoQuotes));
  int days = timeWindowDays(sq.option);

  using Kind = Addition::Kind;
  if (siteCondition) sq.additions.push_back({.kind = Kind::Site, .site = sq.siteURL});
  if (days > 0) sq.additions.push_back({.kind = Kind::TimeWindow, .days = days});
  if (worksafe) sq.additions.push_back({.kind = Kind::Worksafe});
  if (filterHTTPS) sq.additions.push_back({.kind = Kind::HttpOnly});

  // Under an exact match the "*" stays as typed; otherwise query alone keeps it.
  sq.exactMatch = query.find('"') != npos;
  queryNoQuotes = replaceAll(queryNoQuotes, sq.exactMatch ? "\"" : "*", "");
  sq.queryTyped = query;
  return sq;
}

}  // namespace tarn
