#pragma once

// PLACEHOLDER: the server record. The lead replaces this file; the names and
// signatures below stay.

#include <cstddef>
#include <span>

namespace tarvik::worker {
class HTTPConn;
}

namespace tarvik {

class Server {
public:
    // Runs one complete request of `conn` on a pool thread: builds the request
    // and response over `thread_buf` then the connection's request arena, runs
    // the middleware chain and the handler, writes the response, and leaves the
    // hand-over decision in conn.handover.
    void handleRequest(worker::HTTPConn& conn, std::span<std::byte> thread_buf) noexcept;
};

}  // namespace tarvik
