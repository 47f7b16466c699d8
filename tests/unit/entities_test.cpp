/*
 * Checks the decoding of HTML character references, named and numeric, into UTF-8. The table tests
 * hand their rows to one shared helper, which decodes each input and compares the whole output.
 * They cover names with a semicolon, old names without one, text that must stay untouched, and
 * numbers at the edges of Unicode. The last test has no table: it builds random and very long
 * inputs and checks properties of the output instead.
 */
#include "base/entities.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/text.h"

namespace tarn {
namespace {

// Both sides are std::string, not C strings, so that a row can hold a NUL byte by giving its
// length.
struct Case {
  std::string input;
  std::string expected;
};

// Takes a pointer range because the tables differ in length. A mismatch does not stop the loop, so
// one run reports each failing row with its input.
void expectDecodes(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE("input: \"" + c->input + "\"");
    EXPECT_EQ(decodeCharacterReferences(c->input), c->expected);
  }
}

// A shorter name must not win over a longer one: "&notin;" is U+2209, not the sign for "not"
// followed by "in;". In "&&amp;" the first ampersand starts nothing and stays, and the search goes
// on at the very next character.
TEST(DecodeCharacterReferences, NamedReferencesTakeTheLongestName) {
  const Case cases[] = {
      {"Fish &amp; Chips", "Fish & Chips"},
      {"&lt;b&gt;", "<b>"},
      {"&AMP;&QUOT;", "&\""},
      {"&nbsp;", "\u00A0"},
      {"&thetasym;", "\u03D1"},
      {"&AElig;", "\u00C6"},       // first name of the table
      {"&zwnj;", "\u200C"},        // last name of the table
      {"&CounterClockwiseContourIntegral;", "\u2233"},  // the longest name
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},   // two code points
      {"&nvlt;", "<\u20D2"},
      {"&notin;", "\u2209"},
      {"&frac12;&sup2;", "\u00BD\u00B2"},  // names with digits
      {"&&amp;", "&&"},
      {"&amp;amp;", "&amp;"},  // decoded once, never again
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

// Only the matched name is consumed, so "&ampx" keeps its "x". The semicolon can change the match:
// "&notin" falls back to "not" here, while "&notin;" above is one sign.
TEST(DecodeCharacterReferences, LegacyNamesNeedNoSemicolon) {
  const Case cases[] = {
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&amp x", "& x"},
      {"&lt3", "<3"},
      {"&copy2024", "\u00A92024"},
      {"&notit;", "\u00ACit;"},  // "notit;" is no name; the legacy "not" is
      {"&notin", "\u00ACin"},     // "notin" needs its ";"
      {"&frac12", "\u00BD"},
      {"&Aacute", "\u00C1"},
      {"&aacute", "\u00E1"},
      {"&nbspx", "\u00A0x"},
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

// A failed match must give back the ampersand and what follows it unchanged. Bytes that are not
// valid UTF-8 pass through as well; the decoder does not repair its input.
TEST(DecodeCharacterReferences, TextThatIsNoReferenceStays) {
  const Case cases[] = {
      {"", ""},
      {" ", " "},
      {"&", "&"},
      {"&;", "&;"},
      {"& amp;", "& amp;"},
      {"&foo;", "&foo;"},
      {"&Amp;", "&Amp;"},           // names are case-sensitive
      {"&thetasy", "&thetasy"},     // no legacy form, cut before the ";"
      {"&zwnj", "&zwnj"},
      {"&1;", "&1;"},
      {"&#", "&#"},
      {"&#;", "&#;"},
      {"&#x", "&#x"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#a;", "&#a;"},
      {"AT&T", "AT&T"},
      {"&am", "&am"},               // cut at the end
      {std::string("a\0&b", 4), std::string("a\0&b", 4)},
      {"\xff&\xfe", "\xff&\xfe"},
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

// Digits are read up to the first character that is none, and the semicolon is optional: "&#65x"
// gives "Ax". The number of digits has no limit, as the thousand zeros show, so the running value
// must not wrap: an input beyond 64 bits still has to end as U+FFFD. Surrogates and zero become
// U+FFFD too.
TEST(DecodeCharacterReferences, NumericReferences) {
  const Case cases[] = {
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#65x", "Ax"},
      {"&#x41;", "A"},
      {"&#X41", "A"},
      {"&#x41g", "Ag"},
      {"&#0000065;", "A"},
      {"&#x" + std::string(1000, '0') + "41;", "A"},
      {"&#233;&#xE9;", "\u00E9\u00E9"},
      {"&#x1D11E;", "\U0001D11E"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#1;", "\x01"},                      // controls are kept
      {"&#x7F;", "\x7F"},
      {"&#x4", "\x04"},                       // cut at the end, still decoded
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#xDFFF;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},
      {"&#xFFFFFFFFFFFFFFFF41;", "\uFFFD"},
      {"&#128;", "\u20AC"},                   // Windows-1252 for the C1 range
      {"&#x80;", "\u20AC"},
      {"&#150;", "\u2013"},
      {"&#x9F;", "\u0178"},
      {"&#x81;", "\u0081"},                   // left undefined there: kept
      {"&#x9D;", "\u009D"},
      {"&#xA0;", "\u00A0"},
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

// Decoding never breaks valid UTF-8 and never reads past the end, whatever the input.
TEST(DecodeCharacterReferences, HostileInputs) {
  // Each piece is valid UTF-8 by itself, so each joined input is valid too, which the check on the
  // output relies on. Joined at random they form whole, cut and nested references.
  const char* pieces[] = {"&", "#", "x", "X", ";", "amp", "not", "in", "0", "9", "D800", "F",
                          "1114111", "\u00E9", "\U0001D11E", " ", "CounterClockwise", "nbsp"};
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    // Zero to eleven pieces, so the empty input can occur too.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) input += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE("input: \"" + input + "\"");
    const std::string out = decodeCharacterReferences(input);
    EXPECT_TRUE(isValidUtf8(out));
    // Without an ampersand there is nothing to decode, so the output must equal the input.
    if (input.find('&') == std::string::npos) {
      EXPECT_EQ(out, input);
    }
  }

  // Each ampersand is followed by another or by the end, so none starts a reference.
  const std::string ampersands(100 * 1024, '&');
  EXPECT_EQ(decodeCharacterReferences(ampersands), ampersands);
  std::string many;
  while (many.size() < 100 * 1024) many += "&amp;&#x";
  const std::string out = decodeCharacterReferences(many);
  // Each unit of 8 bytes, "&amp;&#x", becomes the 4 bytes "&&#x": the name is decoded, and "&#x"
  // stays because no digit follows it. 102400 bytes therefore shrink to 51200.
  EXPECT_EQ(out.size(), many.size() / 8 * 4);
}

}  // namespace
}  // namespace tarn
