/*
 * Buffers one response in memory behind two flags: the first body byte or fail() freezes the
 * status and headers, while further body bytes are refused only after fail().
 */
#include "http/response.h"

#include "base/ascii.h"

namespace tarn {

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (frozen()) return;
  std::erase_if(headers_, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
  headers_.emplace_back(name, value);
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  if (frozen()) return;
  headers_.emplace_back(name, value);
}

void ResponseWriter::writeHeader(int status) {
  if (frozen() || status_ != 0) return;
  status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  if (failed_) return;
  // An empty write must not count as the start of the body, or it would freeze the headers too
  // early.
  if (bytes.empty()) return;
  bodyStarted_ = true;
  body_.append(bytes);
}

void ResponseWriter::fail() {
  if (!bodyStarted_) {
    status_ = 500;
    headers_.clear();
  }
  failed_ = true;
}

std::string ResponseWriter::headerValue(std::string_view name) const {
  for (const auto& h : headers_)
    if (equalsIgnoringAsciiCase(h.first, name)) return h.second;
  return {};
}

}  // namespace tarn
