/*
 * Sends the socket operations of a connection entry to its HTTP or WebSocket state, and packs the
 * entry's address and generation into one 64-bit token used as epoll event data.
 */
#include <tarvik/worker/conn.hpp>

#include <unistd.h>

#include <cstdint>

#include <tarvik/assert.hpp>
#include <tarvik/worker/http_conn.hpp>
#include <websocket/server/server.hpp>

namespace tarvik::worker {

void Conn::close() noexcept {
    switch (protocol_) {
        case Protocol::http: ::close(http_->stream); return;
        case Protocol::websocket:
            // A close frame (code 1000), then the socket; a failure changes nothing.
            (void)websocket_->conn.close();
            return;
    }
}

int Conn::getSocket() const noexcept {
    switch (protocol_) {
        case Protocol::http: return http_->stream;
        case Protocol::websocket: return websocket_->socket;
    }
    // Reached only if protocol_ holds neither enumerator.
    return -1;
}

std::uint64_t Conn::token() const noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(this);
    // The address must fit inside kAddressMask so that the generation, shifted above kTagShift,
    // cannot overlap it. Generation 0 marks a released entry and is refused.
    TARVIK_ASSERT((address & ~kAddressMask) == 0);
    TARVIK_ASSERT(generation != 0);
    return address | (std::uint64_t{generation} << kTagShift);
}

}  // namespace tarvik::worker
