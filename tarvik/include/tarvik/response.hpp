#pragma once

// PLACEHOLDER: the response-header state. The response component replaces
// this file; the names and signatures below stay.

#include <tarvik/arena.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>

namespace tarvik::response {

// The per-connection response-header store. Lives inside the connection record.
class State {
public:
    State() noexcept = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Builds the header store in `conn_arena`.
    [[nodiscard]] Result<void> init(Arena& conn_arena, const config::Config::Response& cfg) noexcept {
        (void)conn_arena;
        (void)cfg;
        return {};
    }
    // Forgets the response, ready for the next request.
    void reset() noexcept {}
};

}  // namespace tarvik::response
