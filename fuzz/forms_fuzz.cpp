// The readers of request texts: the cookie list and the preference cookie, the URL
// parameters and the page number, and the settings form. Each is fed raw fuzzed text
// and also a text encoded from known fields, which it must read back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"
#include "fuzz_check.h"
#include "http/request.h"
#include "pages/preferences.h"
#include "pages/search.h"
#include "pages/settings_page.h"

namespace {

using Fields = std::map<std::string, std::vector<std::string>>;

std::string encode(std::string_view s) { return tarn::percentEncode(s, {}, true); }

// Fields drawn from the input, their url-encoded text, and what reading it must give.
struct Encoded {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
};

Encoded encodedFields(FuzzedDataProvider& in) {
  Encoded e;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    static const char* const kNames[] = {"worksafe", "filterHTTPS", "agree", "agreesubmit"};
    std::string key = in.ConsumeBool() ? std::string(kNames[in.ConsumeIntegralInRange(0, 3)])
                                       : in.ConsumeRandomLengthString(12);
    std::string value = in.ConsumeRandomLengthString(24);
    if (!e.text.empty()) e.text += '&';
    e.text += encode(key);
    e.text += '=';
    e.text += encode(value);
    e.pairs.emplace_back(std::move(key), std::move(value));
  }
  return e;
}

void addTo(Fields& f, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, v] : pairs) f[k].push_back(v);
}

// The form keeps the first value of each of the four names the settings page reads.
void addFormFields(Fields& f, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, v] : pairs)
    if ((k == "worksafe" || k == "filterHTTPS" || k == "agree" || k == "agreesubmit") && !f.count(k))
      f[k].push_back(v);
}

std::string show(const Fields& f) {
  std::string s;
  for (const auto& [k, vs] : f)
    for (const auto& v : vs) s += "[" + k + "=" + v + "]";
  return s;
}

// Whether a url-encoded text is readable as a form: no ";" and no malformed escape.
bool formReadable(std::string_view s) {
  if (s.find(';') != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && !(i + 2 < s.size() && tarn::hexDigitValue(s[i + 1]) >= 0 && tarn::hexDigitValue(s[i + 2]) >= 0)) return false;
  return true;
}

// The non-empty "&"-separated pairs of a url-encoded text.
size_t formPairs(std::string_view s) {
  size_t n = 0;
  for (size_t start = 0; start <= s.size();) {
    size_t amp = std::min(s.find('&', start), s.size());
    if (amp > start) ++n;
    start = amp + 1;
  }
  return n;
}

void checkCookies(FuzzedDataProvider& in) {
  tarn::Request r;
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) {
    std::string name = in.ConsumeBool() ? "Cookie" : (in.ConsumeBool() ? "cookie" : "X-Other");
    r.headers.emplace_back(std::move(name), in.ConsumeRandomLengthString(64));
  }
  // One header of known cookies: they must come back in order, after the ones before.
  const int known = in.ConsumeIntegralInRange(0, 3);
  std::vector<std::pair<std::string, std::string>> sent;
  std::string header;
  for (int i = 0; i < known; ++i) {
    std::string name = "c" + std::to_string(in.ConsumeIntegralInRange(0, 9));
    if (in.ConsumeBool()) name = "ws";
    std::string value = in.ConsumeRandomLengthString(4);
    std::string clean;
    for (char c : value)
      if (c > 0x20 && c < 0x7F && c != ';' && c != '"' && c != ',' && c != '\\') clean.push_back(c);
    if (!header.empty()) header += "; ";
    header += name + "=" + clean;
    sent.emplace_back(std::move(name), std::move(clean));
  }
  const size_t before = tarn::requestCookies(r).size();
  if (!sent.empty()) r.headers.emplace_back("Cookie", header);

  const auto cookies = tarn::requestCookies(r);
  std::string all;
  for (const auto& [k, v] : cookies) all += "[" + k + "=" + v + "]";
  CHECK(cookies.size() == before + sent.size(), header + " -> " + all);
  for (size_t i = 0; i < sent.size(); ++i) CHECK(cookies[before + i] == sent[i], header + " -> " + all);
  for (const auto& [k, v] : cookies) {
    CHECK(!k.empty() && k.find_first_of(";=") == std::string::npos, all);
    // Blanks before a cookie are no part of it (those before "=" stay in the name).
    CHECK(k.front() != ' ' && k.front() != '\t', all);
    CHECK(v.find(';') == std::string::npos, all);
  }

  // Only the first "ws" counts, and only a single digit 0..3.
  tarn::Preferences expected;
  for (const auto& [k, v] : cookies) {
    if (k != "ws") continue;
    if (v.size() == 1 && v[0] >= '0' && v[0] <= '3') expected = {((v[0] - '0') & 1) != 0, ((v[0] - '0') & 2) != 0};
    break;
  }
  const tarn::Preferences got = tarn::readPreferences(r);
  CHECK(got.worksafe == expected.worksafe && got.filterHTTPS == expected.filterHTTPS, all);
}

void checkQueryParams(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(128);
  for (const auto& [k, vs] : tarn::parseQueryParams(raw)) CHECK(!vs.empty(), raw);

  const Encoded e = encodedFields(in);
  Fields expected;
  addTo(expected, e.pairs);
  const Fields got = tarn::parseQueryParams(e.text);
  CHECK(got == expected, e.text + " -> " + show(got));
}

// The page number as the handler reads it: an optional sign and decimal digits within
// the signed 64-bit range, 0 for anything else.
int64_t expectedPage(std::string_view p) {
  std::string_view digits = p;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

void checkPaging(FuzzedDataProvider& in) {
  std::string p = in.ConsumeRandomLengthString(24);
  if (in.ConsumeBool()) p = std::to_string(in.ConsumeIntegral<int64_t>());
  const tarn::Paging g = tarn::pagingFor(p);
  const int64_t page = expectedPage(p);
  CHECK(g.pageInt == page, p + " -> " + std::to_string(g.pageInt));
  CHECK(g.offset == std::to_string(g.offsetInt), p);
  // Page 1 and page 0 both start at row 0; the arithmetic wraps as two's complement.
  const uint64_t rows = static_cast<uint64_t>(page > 0 ? page - 1 : page) * 12u;
  CHECK(g.offsetInt == static_cast<int64_t>(rows), p + " -> " + g.offset);
  if (page > 0 && page <= INT64_MAX / 12) CHECK(g.offsetInt == (page - 1) * 12, p + " -> " + g.offset);
  const int64_t next = page == 0 ? 2 : static_cast<int64_t>(static_cast<uint64_t>(page) + 1);
  CHECK(g.nextPage == std::to_string(next), p + " -> " + g.nextPage);
}

void checkForm(FuzzedDataProvider& in) {
  static const char* const kTypes[] = {"application/x-www-form-urlencoded",
                                       "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                                       "multipart/form-data", "text/plain"};
  tarn::Request r;
  r.method = "POST";
  const size_t type = in.ConsumeIntegralInRange<size_t>(0, 4);
  if (type < 4) r.headers.emplace_back("Content-Type", kTypes[type]);
  const bool urlEncoded = type < 2;
  std::string error;

  // Raw texts: readable exactly when every text that is read is.
  r.body = in.ConsumeRandomLengthString(96);
  r.rawQuery = in.ConsumeRandomLengthString(64);
  r.bodyTooLarge = in.ConsumeIntegralInRange(0, 15) == 0;
  bool tooLarge = false;
  auto form = tarn::readForm(r, error, tooLarge);
  const std::string d = r.body + " ? " + r.rawQuery;
  const size_t pairs = (urlEncoded ? formPairs(r.body) : 0) + formPairs(r.rawQuery);
  const bool readable = !r.bodyTooLarge && (!urlEncoded || formReadable(r.body)) && formReadable(r.rawQuery) &&
                        pairs <= tarn::kMaxFormFields;
  CHECK(form.has_value() == readable, d + " -> " + error);
  CHECK(!(form.has_value() && tooLarge), d);
  if (!form) CHECK(!error.empty(), d);

  // Known fields: body fields first, then those of the query string.
  const Encoded body = encodedFields(in);
  const Encoded query = encodedFields(in);
  r.body = body.text;
  r.rawQuery = query.text;
  r.bodyTooLarge = false;
  Fields expected;
  if (urlEncoded) addFormFields(expected, body.pairs);
  addFormFields(expected, query.pairs);
  error.clear();
  form = tarn::readForm(r, error, tooLarge);
  CHECK(form.has_value(), body.text + " ? " + query.text + " -> " + error);
  CHECK(*form == expected, body.text + " ? " + query.text + " -> " + show(*form));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  checkCookies(in);
  checkQueryParams(in);
  checkPaging(in);
  checkForm(in);
  return 0;
}
