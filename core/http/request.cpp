/*
 * Looks up headers, parses cookies and splits targets on plain strings, with no socket or parser
 * involved. Header names are compared without regard to ASCII case, and malformed cookies are
 * skipped rather than reported, while a bad escape in a path makes splitTarget fail.
 */
#include "http/request.h"

#include "base/ascii.h"
#include "base/percent.h"

namespace tarn {

// The view points into this request's headers, so it holds only while they stay unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoringAsciiCase(h.first, name))
      return std::string_view(h.second);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> requestCookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) {
    if (!equalsIgnoringAsciiCase(h.first, "cookie")) continue;
    std::string_view rest = h.second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      // A piece with no '=' or no name is dropped: a=1; =z; c; b="x" yields (a, 1) and (b, x).
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      // A cookie value may be sent in double quotes; the quotes are no part of it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(value));
    }
  }
  return out;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Cutting at the first '?' before decoding keeps an escaped %3F inside the path.
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") routes by its path.
  if (!rawPath.empty() && rawPath.front() != '/') {
    size_t scheme = rawPath.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = rawPath.find('/', scheme + 3);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
    }
  }
  return percentDecode(rawPath, false, path);
}

}  // namespace tarn
