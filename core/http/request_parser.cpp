/*
 * Finds the end of a request head in raw bytes, and copies what Beast's parser reports into the
 * request record. The field callback also tallies the framing headers; ambiguousFraming judges
 * those tallies, so its answer counts only once the whole head is parsed. Body bytes pass through
 * take, which enforces the size limits.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/ascii.h"

namespace tarn {

namespace beast = boost::beast;
namespace http = beast::http;

// When bytes run out, the result carries the index to resume from. For "GET / HTTP/1.1\r\n\r" that
// is 14, the first CR, since the blank line can only be recognised from there; once the last LF
// comes, the head is complete at 18 bytes.
HeadScan scanHead(std::string_view data, size_t from) {
  size_t limit = std::min(data.size(), kMaxHeaderBytes);
  size_t i = from;
  for (; i < limit; ++i) {
    char c = data[i];
    if (c == '\n') return {HeadState::kMalformed};
    if (c != '\r') continue;
    if (i + 1 >= data.size()) break;
    if (data[i + 1] != '\n') return {HeadState::kMalformed};
    if (i + 2 >= data.size()) break;
    char next = data[i + 2];
    // A line starting with a blank would continue the header before it, a folding that readers may
    // interpret differently.
    if (next == ' ' || next == '\t') return {HeadState::kMalformed};
    if (next == '\r') {
      if (i + 3 >= data.size()) break;
      if (data[i + 3] != '\n') return {HeadState::kMalformed};
      // The lookahead may run past limit, so a head can end just beyond the maximum even though
      // its last line's CR lies within it.
      if (i + 4 > kMaxHeaderBytes) return {HeadState::kTooLarge};
      return {HeadState::kComplete, i + 4};
    }
    ++i;  // past the LF of this CRLF
  }
  if (data.size() >= kMaxHeaderBytes) return {HeadState::kTooLarge};
  return {HeadState::kNeedMore, 0, i};
}

RequestParser::RequestParser(Request& r) : r_(r) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Turns off Beast's own body limit; take does the counting instead.
  body_limit(boost::none);
}

bool RequestParser::ambiguousFraming() const {
  if (transferEncodings_ == 0) return false;
  // Transfer-Encoding is accepted only as a single "chunked", on HTTP/1.1 or later and with no
  // Content-Length beside it; "gzip, chunked" counts two codings and is refused.
  return contentLengths_ != 0 || version_ < 11 || codings_ != 1 || !chunkedLast_;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  r_.method.assign(method.data(), method.size());
  r_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code&) {
  r_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  if (f == http::field::transfer_encoding) {
    ++transferEncodings_;
    for (auto coding : http::token_list{value}) {
      ++codings_;
      chunkedLast_ = equalsIgnoringAsciiCase(coding, "chunked");
    }
  } else if (f == http::field::content_length) {
    ++contentLengths_;
  } else if (f == http::field::expect) {
    expectsContinue_ = equalsIgnoringAsciiCase(value, "100-continue");
  }
}

size_t RequestParser::take(string_view body, error_code& ec) {
  received_ += body.size();
  if (received_ > kMaxBodyBytes) {
    ec = http::error::body_limit;
  } else if (keep_ && received_ > kMaxKeptBodyBytes) {
    // From here on the body is only counted, up to kMaxBodyBytes, and the part already stored is
    // released.
    keep_ = false;
    r_.body.clear();
    r_.body.shrink_to_fit();
    r_.bodyTooLarge = true;
  } else if (keep_) {
    r_.body.append(body.data(), body.size());
  }
  // Dropped bytes are reported as consumed too, so that parsing moves past them.
  return body.size();
}

}  // namespace tarn
