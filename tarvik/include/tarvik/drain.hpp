#pragma once

#include <tarvik/error.hpp>

namespace tarvik::request {
class Request;
}

namespace tarvik {

// Reads the rest of the request body off the socket and drops it, so the
// connection's next request starts at its first byte. The dispatch calls it
// on the pool thread that handled the request, after the response is written,
// when the connection stays open and the handler left body bytes unread.
// Switches the socket to blocking mode with a 2000 ms receive time-out per
// read. Errors: the blocking switch's and SO_RCVTIMEO's, a read's (WouldBlock
// once the peer has sent nothing for 2000 ms).
[[nodiscard]] Result<void> drain(request::Request& req) noexcept;

}  // namespace tarvik
