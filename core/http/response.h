// The response writer `w` of the handlers. It buffers one response: headers may be set
// until the first body byte, the first status set wins (200 when none), and the body is
// sent whole with Content-Length by the server. One writer per request; not shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

class ResponseWriter {
 public:
  // Replaces every header of this name (ASCII case-insensitive). Ignored once the body began.
  void setHeader(std::string_view name, std::string_view value);
  // Adds one more header of this name (Set-Cookie). Ignored once the body began.
  void addHeader(std::string_view name, std::string_view value);
  // Sets the status unless one was already set or the body began.
  void writeHeader(int status);
  // Appends to the body; the first byte fixes the status and headers.
  void write(std::string_view bytes);

  // Ends the request without a page: when nothing was written, the server answers 500
  // with an empty body and no header set so far; otherwise what was written stays.
  // Later writes are ignored.
  void fail();

  [[nodiscard]] int status() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] bool bodyStarted() const { return bodyStarted_; }
  [[nodiscard]] bool failed() const { return failed_; }
  // Value of the first header of this name, empty when none.
  [[nodiscard]] std::string headerValue(std::string_view name) const;

  // The number of result rows a search answered with, for the access log; -1 (the
  // default) for a request that was no search.
  void setResultRows(int64_t rows) { resultRows_ = rows; }
  [[nodiscard]] int64_t resultRows() const { return resultRows_; }

 private:
  [[nodiscard]] bool frozen() const { return bodyStarted_ || failed_; }

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool bodyStarted_ = false;
  bool failed_ = false;
  int64_t resultRows_ = -1;
};

}  // namespace tarn
