#pragma once

// PLACEHOLDER: the request parser state. The request component replaces this
// file; the names and signatures below stay.

#include <tarvik/arena.hpp>
#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/io.hpp>

namespace tarvik::worker {
class HTTPConn;
}

namespace tarvik::request {

// The per-connection parser state: the static request buffer, the header
// store and where the parse stopped. Lives inside the connection record.
class State {
public:
    State() noexcept = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Builds the static request buffer and the stores in `conn_arena`.
    [[nodiscard]] Result<void> init(Arena& conn_arena, buffer::Pool& pool, const config::Config::Request& cfg) noexcept {
        (void)conn_arena;
        (void)pool;
        (void)cfg;
        return {};
    }
    // Gives a body buffer still held back to the pool.
    void deinit() noexcept {}
    // Forgets the request, ready for the next one.
    void reset() noexcept {}
    // Reads once from `reader` and parses what has arrived: true when the
    // request is complete, false when more bytes are needed.
    [[nodiscard]] Result<bool> parse(worker::HTTPConn& conn, io::Reader& reader) noexcept {
        (void)conn;
        (void)reader;
        return fail(Error::Unexpected);
    }
};

}  // namespace tarvik::request
