/*
 * Guesses a body's media type from its leading bytes. sniffContentType runs its tests in a fixed
 * order and the first hit decides: HTML openings, the main signature table, MP4, WebM, the late
 * table, and finally a search for control bytes that separates binary data from plain text. The
 * tests all look at the same bounded prefix, so the cost does not grow with the body. The matchers
 * keep no state and read only constant tables.
 */
#include "http/sniff.h"

#include <cstdint>

#include "base/ascii.h"

namespace tarn {
namespace {

// Only this many leading bytes of a body decide its type.
constexpr size_t kHeaderBytes = 1445;

bool isBinaryDataByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as does every byte
  // from 0x20 up, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A byte pattern with a mask: input byte & mask must equal the pattern byte.
struct Signature {
  // A pattern with zero bytes inside needs the sv suffix; built from a plain literal, the view
  // would end at the first zero.
  std::string_view pattern;
  // When given, it must be as long as the pattern, since both are read with the same index. Where
  // a mask byte is 0 the pattern byte must be 0 too, or the entry can never match.
  std::string_view mask;  // empty: every byte compared exactly
  bool skipWhitespace;
  const char* type;
};

bool matches(std::string_view data, const Signature& sig) {
  size_t at = 0;
  if (sig.skipWhitespace)
    while (at < data.size() && isAsciiSpace(data[at])) ++at;
  // The skip loop stops at the end of data at the latest, so this subtraction cannot wrap.
  if (data.size() - at < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    auto in = static_cast<unsigned char>(data[at + i]);
    auto mask = sig.mask.empty() ? 0xFFu : static_cast<unsigned char>(sig.mask[i]);
    if ((in & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// An HTML opening, matched case-insensitively and followed by a tag-terminating byte
// (space or ">").
bool matchesHtml(std::string_view data, std::string_view upperTag) {
  size_t at = 0;
  while (at < data.size() && isAsciiSpace(data[at])) ++at;
  // The extra byte is the terminator: "<b>" passes for "<B", while a bare "<b" is too short, and
  // "<body>" fails for "<B" because "o" follows.
  if (data.size() - at < upperTag.size() + 1) return false;
  if (!equalsIgnoringAsciiCase(data.substr(at, upperTag.size()), upperTag)) return false;
  char end = data[at + upperTag.size()];
  return end == ' ' || end == '>';
}

// These all lead to the same type, so their order does not affect the result.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

using namespace std::string_view_literals;

// Checked after the markup openings, in this order.
const Signature kSignatures[] = {
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},
    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},
    // Audio and video with fixed signatures.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\x00"sv, "", false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

// Fonts and archives, checked after the structured audio and video formats.
const Signature kLateSignatures[] = {
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    {"OTTO", "", false, "font/otf"},
    {"ttcf", "", false, "font/collection"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},
    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"PK\x03\x04", "", false, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
};

// An ISO base media file whose "ftyp" box names an MP4 brand.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
  // the shifts.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the prefix, which also keeps the brand loop below in bounds.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version, not a brand, and are passed over. For a box of 24 bytes
  // the loop looks at offsets 16 and 20.
  for (size_t at = 16; at + 4 <= boxSize; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// The byte count of the EBML variable-length integer starting at `at`.
size_t vintSize(std::string_view d, size_t at) {
  // The zero bits before the first set bit give the extra bytes: 0x84 yields 1, 0x42 yields 2 and
  // 0x01 yields 8. The caller ensures that `at` is inside d.
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < d.size() && (static_cast<unsigned char>(d[at]) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element, near the start, is "webm".
bool isWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    if (d[at] != '\x42' || d[at + 1] != '\x82') continue;
    at += 2;
    if (at >= d.size()) return false;
    // Steps over the element's size field to its text: in 42 82 84 "webm" the size 0x84 takes one
    // byte.
    at += vintSize(d, at);
    if (at + 4 >= d.size()) return false;
    while (at < d.size() && d[at] == '\0') ++at;
    // The first DocType found settles the answer either way; the search does not go on.
    return d.substr(at).starts_with("webm");
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view body) {
  // substr clamps to the body's length. An empty body matches nothing below and ends as plain
  // text.
  std::string_view head = body.substr(0, kHeaderBytes);
  for (std::string_view tag : kHtmlTags)
    if (matchesHtml(head, tag)) return "text/html; charset=utf-8";
  for (const auto& sig : kSignatures)
    if (matches(head, sig)) return sig.type;
  if (isMp4(head)) return "video/mp4";
  if (isWebm(head)) return "video/webm";
  // The first late entry compares only two bytes far into the data, so the stricter MP4 and WebM
  // tests go before it.
  for (const auto& sig : kLateSignatures)
    if (matches(head, sig)) return sig.type;
  for (char c : head)
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tarn
