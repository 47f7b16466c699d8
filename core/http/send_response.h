// Writing a handler's answer onto its connection: status line, the headers the handler
// set (framing headers are the server's own), Date and Content-Type when missing, and
// the body with Content-Length. Called on the connection's own thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>
#include <string_view>

#include "http/response.h"

namespace tarn {

// What sendResponse puts on the wire for w: the status (500 for one out of range) and
// the body bytes (none for HEAD and bodiless statuses).
struct SentAnswer {
  int status = 0;
  size_t bodyBytes = 0;
};
[[nodiscard]] SentAnswer answerOf(const ResponseWriter& w, bool head);
// Writes first, then second, without ever blocking in a write: each wait for room lasts
// the write time-out at most, and the whole within a total time that grows with its
// size. While it waits, the connection counts as stalled in the registry. False when
// the connection broke or its time ran out.
[[nodiscard]] bool sendBytes(boost::asio::ip::tcp::socket& socket, std::string_view first,
                             std::string_view second = {});

// Sends w's response (headers only for HEAD and bodiless statuses); false when the
// connection broke.
[[nodiscard]] bool sendResponse(boost::asio::ip::tcp::socket& socket, const ResponseWriter& w, bool head,
                                unsigned version, bool keepAlive);

// Sends a refusal of the server's own (a plain-text status), after which the
// connection is to be closed; false when the connection broke.
[[nodiscard]] bool sendRefusal(boost::asio::ip::tcp::socket& socket, boost::beast::http::status status);

// Closes after an answer: the sending side first, then what the peer still sends is
// read for a moment, so that unread bytes do not reset the connection before the peer
// has read the answer.
void closeAfterAnswer(boost::asio::ip::tcp::socket& socket);

}  // namespace tarn
