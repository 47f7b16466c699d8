// The framing decisions taken on a parsed request head: whether the request is served
// at all, and what becomes of its body. The server loop and the HTTP fuzz target both
// call these, so the fuzzer checks the server's own rules.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request.h"
#include "http/request_parser.h"

namespace tarn {

enum class HeadVerdict { kServe, kBadRequest, kVersionNotSupported };

// Refuses ambiguous framing, HTTP versions other than 1.x, a target that does not
// split into path and query and more than one Host header; on kServe, r.path and r.rawQuery are set.
[[nodiscard]] HeadVerdict checkHead(const RequestParser& parser, Request& r);

enum class BodyPlan {
  kNone,         // the head is the whole request
  kTooLarge,     // declared over the body limit: not read, request marked, then close
  kLeaveUnsent,  // 100-continue on a route that discards bodies: never asked for, close
  kRead,         // read it (kept or only counted, as parser.keepBody says)
  kContinueThenRead,  // answer 100 Continue first, then read it
};

// What to do with the body of a request whose head checkHead accepted. Sets the
// parser's keepBody from whether the route reads bodies, and r.bodyTooLarge.
[[nodiscard]] BodyPlan planBody(RequestParser& parser, bool routeReadsBody, Request& r);

// A connection never buffers more than a request head and one read: a chunk line or
// trailer section that does not end within it is refused.
inline constexpr size_t kReadChunk = 64u << 10;
inline constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes + kReadChunk;

enum class BodyProgress {
  kDone,          // the body is complete
  kNeedMore,      // every buffered byte the parser can take is taken
  kBodyTooLarge,  // past kMaxBodyBytes: not read further, request marked, then close
  kBroken,        // malformed chunked framing: 400, then close
};

// Feeds the buffered bytes in data to the parser (eager, so a whole buffer goes in one
// call); `used` is how many of them it took and may be dropped.
[[nodiscard]] BodyProgress feedBody(RequestParser& parser, std::string_view data, size_t& used);

// For a chunked body whose unparsed rest filled the buffer: whether that rest is the
// trailer section (431) rather than a chunk line (400).
[[nodiscard]] bool pendingIsTrailer(std::string_view pending);

// Whether the connection closes after the answer to a request with this plan.
[[nodiscard]] inline bool closesAfter(BodyPlan plan) {
  return plan == BodyPlan::kTooLarge || plan == BodyPlan::kLeaveUnsent;
}

}  // namespace tarn
