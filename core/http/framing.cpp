/*
 * Settles what happens to a request once its head is parsed, then moves its body through the
 * parser. The order is checkHead, planBody, then feedBody again for each new read until it reports
 * something other than kNeedMore. No state is held here: what carries over between calls lives in
 * the parser and the Request.
 */
#include "http/framing.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"

namespace tarn {

HeadVerdict checkHead(const RequestParser& parser, Request& r) {
  if (parser.ambiguousFraming()) return HeadVerdict::kBadRequest;
  if (parser.version() < 10 || parser.version() >= 20) return HeadVerdict::kVersionNotSupported;
  if (!splitTarget(r.target, r.path, r.rawQuery)) return HeadVerdict::kBadRequest;
  // Two hosts leave it to each reader which one the request is for.
  size_t hosts = 0;
  for (const auto& [name, value] : r.headers) hosts += equalsIgnoringAsciiCase(name, "Host") ? 1 : 0;
  if (hosts > 1) return HeadVerdict::kBadRequest;
  return HeadVerdict::kServe;
}

BodyPlan planBody(RequestParser& parser, bool routeReadsBody, Request& r) {
  if (parser.is_done()) return BodyPlan::kNone;
  // Comes before any body byte is fed, because the choice between storing and counting is made as
  // the bytes arrive.
  parser.keepBody(routeReadsBody);
  auto length = parser.content_length();
  // A chunked body declares no length, so it passes here and meets the limits while it is read.
  if (length && *length > (routeReadsBody ? kMaxKeptBodyBytes : kMaxBodyBytes)) {
    r.bodyTooLarge = true;
    return BodyPlan::kTooLarge;
  }
  // The client sends the body only when asked to; not asking keeps it off the wire.
  if (parser.expectsContinue() && !routeReadsBody) return BodyPlan::kLeaveUnsent;
  return parser.expectsContinue() ? BodyPlan::kContinueThenRead : BodyPlan::kRead;
}

BodyProgress feedBody(RequestParser& parser, std::string_view data, size_t& used) {
  namespace http = boost::beast::http;
  used = 0;
  parser.eager(true);
  while (!parser.is_done()) {
    if (used == data.size()) return BodyProgress::kNeedMore;
    boost::system::error_code ec;
    size_t n = parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      // The parser cannot use a partial piece, such as half a chunk line; the bytes from used on
      // must be offered again with more behind them.
      if (n == 0) return BodyProgress::kNeedMore;
      continue;
    }
    if (ec == http::error::body_limit) {
      return BodyProgress::kBodyTooLarge;
    }
    if (ec) return BodyProgress::kBroken;
    if (n == 0) return BodyProgress::kNeedMore;
  }
  return BodyProgress::kDone;
}

bool pendingIsTrailer(std::string_view pending) {
  // The CRLF that ends the previous chunk's data may still be in front.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  // In "0;x\r\n" the first other character is ';', so the size is zero and the trailer follows;
  // "0a\r\n" stops at 'a', a size of ten, and is a chunk line.
  size_t zeros = pending.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  char next = pending[zeros];
  bool lastChunk = next == ';' || next == '\r' || next == ' ' || next == '\t';
  return lastChunk && pending.find("\r\n") != std::string_view::npos;
}

}  // namespace tarn
