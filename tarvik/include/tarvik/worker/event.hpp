#pragma once

#include <cstdint>

#include <tarvik/worker/conn.hpp>

namespace tarvik::worker {

// What one epoll event means to the loop.
struct Event {
    enum class Kind : std::uint8_t {
        accept = 0,    // the listening socket is readable
        signal = 1,    // the signal eventfd was written
        shutdown = 2,  // the stop eventfd was written
        recv = 3,      // a connection socket is ready (readable, hung up or in error)
    };
    Kind kind;
    Conn* conn = nullptr;  // for recv only
};

}  // namespace tarvik::worker
