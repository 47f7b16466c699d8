/*
 * Wraps Boost.URL for percent-coding and builds the reader of url-encoded pairs on top of it.
 * readUrlEncoded cuts the raw text first and decodes each half afterwards, so an escaped "&" or
 * "=" stays part of its name or value.
 */
#include "base/percent.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tarn {
namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Decodes one half of a pair; the error names the field as it was sent, cut short.
[[nodiscard]] bool decodeField(std::string_view in, std::string& out, std::string& error) {
  if (percentDecode(in, true, out)) return true;
  error = "invalid URL escape in form field \"" + std::string(in.substr(0, 64)) + "\"";
  return false;
}

}  // namespace

std::string percentEncode(std::string_view s, std::string_view keep, bool blankAsPlus) {
  urls::encoding_opts opt;
  opt.space_as_plus = blankAsPlus;
  if (keep.empty()) return urls::encode(s, kUnreserved, opt);
  // The copy gives lut_chars the terminated string it needs, since a string_view may lack the end
  // mark.
  return urls::encode(s, kUnreserved + urls::grammar::lut_chars(std::string(keep).c_str()), opt);
}

void appendPercentEncoded(std::string& out, unsigned char c) {
  const char byte = static_cast<char>(c);
  char hex[3];
  // The empty set leaves no byte unescaped, so even "A" becomes "%41". The result is exactly three
  // characters with no terminator, hence the explicit size below.
  urls::encode(hex, sizeof hex, std::string_view(&byte, 1), urls::grammar::lut_chars(""), {});
  out.append(hex, sizeof hex);
}

bool percentDecode(std::string_view in, bool plusAsBlank, std::string& out) {
  // Cleared before in is read, so in must not view the bytes of out.
  out.clear();
  auto valid = urls::make_pct_string_view(in);
  if (!valid) return false;
  urls::encoding_opts opt;
  opt.space_as_plus = plusAsBlank;
  out = valid->decode(opt);
  return true;
}

bool readUrlEncoded(std::string_view text, BadPair bad, UrlEncodedFields& fields, std::string& error,
                    const PairBounds& bounds, size_t* pairs, bool* tooMany) {
  const bool refuse = bad == BadPair::Refuse;
  size_t local = 0;
  // Without a caller's counter the bound applies to this call alone.
  size_t& count = pairs ? *pairs : local;
  while (!text.empty()) {
    if (!refuse && count >= bounds.maxPairs) break;
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Looks at the raw text: an escaped "%3B" passes and decodes to ";".
    if (pair.find(';') != std::string_view::npos) {
      if (!refuse) continue;
      error = "invalid semicolon separator in form";
      return false;
    }
    // Refuse counts a pair before decoding it: with maxPairs 2, "a=1&b=2&c=3" fails at c with a
    // and b already stored.
    if (refuse && ++count > bounds.maxPairs) {
      error = "form has more than " + std::to_string(bounds.maxPairs) + " fields";
      if (tooMany) *tooMany = true;
      return false;
    }
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c".
    size_t eq = pair.find('=');
    std::string key, value, why;
    bool ok = decodeField(pair.substr(0, eq), key, why) &&
              (eq == std::string_view::npos || decodeField(pair.substr(eq + 1), value, why));
    if (!ok) {
      if (!refuse) continue;
      error = std::move(why);
      return false;
    }
    // Skip counts only pairs that decoded, but does so ahead of the two filters below, so a pair
    // they drop uses up the bound too.
    if (!refuse) ++count;
    if (bounds.keep && !bounds.keep(key)) continue;
    if (bounds.firstOnly && fields.count(key)) continue;
    fields[key].push_back(std::move(value));
  }
  return true;
}

}  // namespace tarn
