/*
 * Checks the content type that sniffContentType derives from the first bytes of a body. Tables
 * pair a body with the type wanted, and check() runs each pair with a readable copy of the body in
 * the failure trace. The tables cover markup, fixed signatures, MP4 and WebM containers, and the
 * split between text and binary for bodies that match none of these. The last test fixes how many
 * leading bytes count, which is 1445.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

using namespace std::string_view_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// Bytes are read as unsigned char because a signed 0xFF would widen to a negative int and print as
// \xFFFFFFFF instead of \xFF.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 60)) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // An escape such as \x0B takes four characters and a closing null, so it fits.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Holds views, so the bytes must outlive the check. Literals do, and the strings in
// StructuredVideo live until their loop has ended.
struct Case {
  std::string_view body, want;
};

void check(const Case& c) {
  SCOPED_TRACE(printable(c.body));
  EXPECT_EQ(sniffContentType(c.body), c.want);
}

// A comment follows the same ending rule as a tag: "<!-->" has ">" right after "<!--", while
// "<!---->" has "-" there and stays text. A line break does not end a tag either, so "<p\n>" is
// text.
TEST(Sniff, Markup) {
  const Case cases[] = {
      {"<!DOCTYPE html>\n<html>", kHtml},
      {"<!doctype HTML>", kHtml},
      {" \t\r\n\x0C<html lang=en>", kHtml},
      {"<HeAd>", kHtml},
      {"<script>x</script>", kHtml},
      {"<iframe src=x>", kHtml},
      {"<h1>T</h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>", kHtml},
      {"<!-- c -->", kHtml},
      {"<!-->", kHtml},
      // The tag must end in a space or ">".
      {"<html", kText},
      {"<htmlx>", kText},
      {"<p\n>", kText},
      {"<!---->", kText},
      {"<h2>", kText},
      {"<br/>", kText},
      {"<span>", kText},
      // Leading non-whitespace or a vertical tab hides the markup.
      {"x<html>", kText},
      {"\x0B<html>", kBinary},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},
  };
  for (const auto& c : cases) check(c);
}

// Bodies that contain a zero byte need the sv suffix, since a view made from a plain literal stops
// at the first zero. Literals are split after an escape where the next letter is a hex digit, as
// in "\x01" "AIFF", or the escape would swallow it.
TEST(Sniff, Signatures) {
  const Case cases[] = {
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x01"sv, kText},
      {"\x00\x00\x01\x00\x01"sv, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"sv, "image/x-icon"},
      {"BM\x01"sv, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01"sv, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"FORM\x00\x00\x00\x01" "AIFF"sv, "audio/aiff"},
      {"ID3\x03"sv, "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"sv, "audio/midi"},
      {"RIFF\x01\x02\x03\x04" "AVI LIST"sv, "video/avi"},
      {"RIFF\x01\x02\x03\x04WAVEfmt "sv, "audio/wave"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04\x14"sv, "application/zip"},
      {"Rar \x1A\x07\x00\x01"sv, "application/x-rar-compressed"},
      {"wOFF\x00"sv, "font/woff"},
      {"wOF2\x00"sv, "font/woff2"},
      {"OTTO\x00"sv, "font/otf"},
      {"ttcf\x00"sv, "font/collection"},
      {"\x00\x01\x00\x00\x00"sv, "font/ttf"},
      {"0123456789abcdef0123456789abcdef\x01\x02LP\x00"sv, "application/vnd.ms-fontobject"},
      // A signature cut short is not that type.
      {"\x89PNG\r\n\x1A"sv, kBinary},
      {"GIF8", kText},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, StructuredVideo) {
  // The first four bytes give the box length, here 0x18 = 24, which is the exact size of this
  // string. The first brand is "isom", so the match has to come from "mp41" at offset 20.
  std::string mp4("\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00" "abcdmp41"sv);
  std::string mp4Short("\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00"sv);  // box longer than the data
  std::string mp4Brand("\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"sv);
  // The byte before the name carries its length: 0x84 for the 4 letters of "webm", 0x88 for the 8
  // of "matroska".
  std::string webm("\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x84webm\x42\x87"sv);
  std::string mkv("\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x88matroska"sv);
  const Case cases[] = {
      {mp4, "video/mp4"},
      {mp4Brand, "video/mp4"},
      {mp4Short, kBinary},
      {webm, "video/webm"},
      {mkv, kBinary},
  };
  for (const auto& c : cases) check(c);
}

// Escape (0x1B) counts as text while its neighbours 0x1A and 0x1F make a body binary. An empty
// body is text.
TEST(Sniff, TextOrBinary) {
  const Case cases[] = {
      {"", kText},
      {" ", kText},
      {"hello\tworld\r\n\x0C\x1B[0m"sv, kText},
      {"{\"a\": 1}", kText},
      {"\xC3\xA9t\xC3\xA9 \xFF\xFE invalid utf-8 is still text"sv, kText},
      {"a\x00" "b"sv, kBinary},
      {"a\x08"sv, kBinary},
      {"a\x0B"sv, kBinary},
      {"a\x1A"sv, kBinary},
      {"a\x1F"sv, kBinary},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sniff, OnlyTheLeadingBytesCount) {
  std::string text(1445, 'a');
  // The zero byte sits at index 1445, the first one outside the window; in the next line it sits
  // at 1444, the last one inside.
  EXPECT_EQ(sniffContentType(text + std::string(1, '\0')), kText);
  EXPECT_EQ(sniffContentType(std::string(1444, 'a') + std::string(1, '\0')), kBinary);
  // Whitespace past the window hides any markup after it.
  EXPECT_EQ(sniffContentType(std::string(1445, ' ') + "<html>"), kText);
  // 1439 blanks and the 6 bytes of "<html>" make 1445, so the closing ">" is the last byte that
  // counts.
  EXPECT_EQ(sniffContentType(std::string(1439, ' ') + "<html>"), kHtml);
  std::string big(100 * 1024, '\x01');
  EXPECT_EQ(sniffContentType(big), kBinary);
}

}  // namespace
}  // namespace tarn
