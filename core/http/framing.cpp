#include "http/framing.h"

namespace tarn {

HeadVerdict checkHead(const RequestParser& parser, Request& r) {
  if (parser.ambiguousFraming()) return HeadVerdict::kBadRequest;
  if (parser.version() < 10 || parser.version() >= 20) return HeadVerdict::kVersionNotSupported;
  if (!splitTarget(r.target, r.path, r.rawQuery)) return HeadVerdict::kBadRequest;
  return HeadVerdict::kServe;
}

BodyPlan planBody(RequestParser& parser, bool routeReadsBody, Request& r) {
  if (parser.is_done()) return BodyPlan::kNone;
  parser.keepBody(routeReadsBody);
  auto length = parser.content_length();
  if (length && *length > kMaxBodyBytes) {
    r.bodyTooLarge = true;
    return BodyPlan::kTooLarge;
  }
  // The client sends the body only when asked to; not asking keeps it off the wire.
  if (parser.expectsContinue() && !routeReadsBody) return BodyPlan::kLeaveUnsent;
  return parser.expectsContinue() ? BodyPlan::kContinueThenRead : BodyPlan::kRead;
}

}  // namespace tarn
