#include "pages/bangs.h"

#include <cstdint>

#include "base/config.h"
#include "base/percent.h"
#include "base/text.h"
#include "render/escape.h"
#include "search/query.h"

namespace tarn {
namespace {

[[nodiscard]] bool isBangMark(char c) { return c == '!' || c == '&'; }

}  // namespace

BangFound findBang(std::string_view query) {
  BangFound found;
  const size_t firstSpace = query.find(' ');
  if (firstSpace == std::string_view::npos) {
    // Without a space the bang is taken as typed, not lower-cased.
    if (query.size() > 1 && isBangMark(query.front())) {
      found.redirect = query.substr(1);
      found.mark = query.front();
    }
    return found;
  }
  size_t location = query.find(" !");
  if (location == std::string_view::npos) location = query.find(" &");
  if (location != std::string_view::npos &&
      query.substr(location + 1).find(' ') == std::string_view::npos) {
    found.redirect = query.substr(location + 2);
    found.actualquery = query.substr(0, location);
    found.mark = query[location + 1];
  } else if (isBangMark(query.front())) {
    found.redirect = query.substr(1, firstSpace - 1);
    found.actualquery = query.substr(firstSpace + 1);
    found.mark = query.front();
  }
  found.redirect = lowerSimple(found.redirect);
  return found;
}

std::string bangTarget(const BangFound& bang) {
  const Config& c = config();
  const std::string& r = bang.redirect;
  const std::string q = encodeQueryValue(bang.actualquery);
  if (r == "g") return c.bangG + "/search?q=" + q;
  if (r == "b") return c.bangB + "/search?q=" + q;
  if (r == "gi") return c.bangGI + "/search?tbm=isch&q=" + q;
  if (r == "bi") return c.bangBI + "/images/search?q=" + q;
  if (r == "gv") return c.bangGV + "/search?tbm=vid&q=" + q;
  if (r == "bv") return c.bangBV + "/videos/search?q=" + q;
  if (r == "gm") return c.bangGM + "/maps/search/" + encodePathSegment(bang.actualquery);
  if (r == "bm") return c.bangBM + "/maps?q=" + q;
  return {};
}

std::string encodeQueryValue(std::string_view s) { return percentEncode(s, {}, true); }

std::string encodePathSegment(std::string_view s) { return percentEncode(s); }

void searchredirect(ResponseWriter& w, const Request& r, std::string_view query) {
  BangFound bang = findBang(query);
  // The text sent on is bounded like a searched query, so its address fits a header.
  const QueryBounds bytesOnly{static_cast<size_t>(config().maxQueryBytes), SIZE_MAX, SIZE_MAX};
  bang.actualquery = std::string(cutQuery(bang.actualquery, bytesOnly).text);
  const std::string target = bangTarget(bang);
  if (target.empty()) return;
  if (target.size() > kMaxLocationBytes) {
    // A base address set that long still leaves no room: no redirect.
    w.writeHeader(414);
    return;
  }
  w.setHeader("Location", target);
  w.writeHeader(303);
  // The note goes into the body so the page rendered afterwards follows it; a HEAD or
  // POST answer carries only the redirect.
  if (r.method == "GET") w.write("<a href=\"" + escapeHtmlText(target) + "\">See Other</a>.\n");
}

}  // namespace tarn
