// Percent-coding and the url-encoded pairs of query strings and forms, the one home of
// both: every "%XX" the server writes comes from here, upper-case hex, and every one it
// reads is decoded here. Pure; safe from any thread.
#pragma once

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// s with every byte percent-encoded but letters, digits, "-._~" and the bytes of keep;
// keep must not hold "%". With blankAsPlus a blank becomes "+" (the form encoding).
[[nodiscard]] std::string percentEncode(std::string_view s, std::string_view keep = {},
                                        bool blankAsPlus = false);

// Appends the "%XX" of one byte.
void appendPercentEncoded(std::string& out, unsigned char c);

// Percent-decodes in into out ("+" as a blank when plusAsBlank); false, with out empty,
// when a "%" is not followed by two hex digits.
[[nodiscard]] bool percentDecode(std::string_view in, bool plusAsBlank, std::string& out);

// The pairs of a url-encoded text by decoded name, values in arrival order.
using UrlEncodedFields = std::map<std::string, std::vector<std::string>>;

// What a pair that holds ";" or a malformed escape does: it is skipped, or it makes the
// whole text unreadable.
enum class BadPair { Skip, Refuse };

// What of a url-encoded text is kept, so that a text of thousands of pairs costs no
// more than the few names its reader looks at.
struct PairBounds {
  // Skip: pairs stored before the rest of the text is ignored. Refuse: pairs read before
  // the text is refused as too large. Counted across calls through `pairs`.
  size_t maxPairs = std::numeric_limits<size_t>::max();
  bool (*keep)(std::string_view name) = nullptr;  // the names stored; nullptr: every name
  bool firstOnly = false;                         // only the first value of a name is stored
};

// Appends the pairs of text to fields: split at "&", empty pairs skipped, "+" read as a
// blank, a pair without "=" has the empty value. With BadPair::Refuse a bad pair returns
// false with error set (fields then holds the pairs before it), and so does a pair past
// bounds.maxPairs, with tooMany set; with Skip it never fails. pairs carries the count
// of bounds.maxPairs from one call to the next (the body and the query of one form).
[[nodiscard]] bool readUrlEncoded(std::string_view text, BadPair bad, UrlEncodedFields& fields,
                                  std::string& error, const PairBounds& bounds = {},
                                  size_t* pairs = nullptr, bool* tooMany = nullptr);

}  // namespace tarn
