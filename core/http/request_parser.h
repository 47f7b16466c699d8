// Reading one request head off the wire: the scan that finds where it ends and refuses
// the ambiguous forms, and the Beast parser that fills a Request. Used by the server
// loop (one parser per request, on that connection's thread) and by the fuzz target.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string_view>

#include "http/request.h"

namespace tarn {

// Request line plus headers beyond this get 431 and the connection is closed.
inline constexpr size_t kMaxHeaderBytes = 1u << 20;
// A request body beyond this is discarded and the request marked bodyTooLarge; the
// connection is closed after the answer.
inline constexpr size_t kMaxBodyBytes = 10u << 20;
// A body kept for a route that reads it (a form) is at most this long; a longer one is
// dropped as it arrives and the request marked bodyTooLarge.
inline constexpr size_t kMaxKeptBodyBytes = 64u << 10;

enum class HeadState { kNeedMore, kComplete, kTooLarge, kMalformed };

struct HeadScan {
  HeadState state;
  size_t length = 0;  // kComplete: bytes of the head, blank line included
  size_t resume = 0;  // kNeedMore: where the next scan may start
};

// Finds the blank line that ends the request line and header fields at the start of
// data, scanning from `from`. A bare LF, a bare CR and a folded header line are refused
// here: parsers disagree on them, which lets a request hide another.
[[nodiscard]] HeadScan scanHead(std::string_view data, size_t from);

// Fills a Request straight from the parser's callbacks, so that no field value or
// target is bounded by a container of the parser's own; notes what the framing checks
// need on the way.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r);

  // Whether body bytes go into Request::body or are only counted.
  void keepBody(bool keep) { keep_ = keep; }

  [[nodiscard]] int version() const { return version_; }
  [[nodiscard]] bool expectsContinue() const { return version_ >= 11 && expectsContinue_; }

  // Content-Length beside Transfer-Encoding, or a transfer coding other than one
  // "chunked", lets two parsers disagree on where the body ends.
  [[nodiscard]] bool ambiguousFraming() const;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  [[nodiscard]] size_t take(string_view body, error_code& ec);

  Request& r_;
  bool keep_ = false;
  int version_ = 0;
  bool expectsContinue_ = false;
  size_t transferEncodings_ = 0, contentLengths_ = 0, codings_ = 0;
  bool chunkedLast_ = false;
  size_t received_ = 0;
};

}  // namespace tarn
