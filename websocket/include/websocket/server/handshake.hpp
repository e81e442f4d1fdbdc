#pragma once

#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <tarvik/error.hpp>

// Scratch storage for connections being upgraded: a raw request buffer and
// two header stores per state, kept in a pool for reuse.
namespace tarvik::websocket::handshake {

class Pool;

// The parsed upgrade request, for an upgrade step that parses a request into
// a lent State's buffer and stores. This server has no such step (its HTTP
// worker answers no WebSocket handshake), so here nothing fills one and
// states only go back to their pool at cleanup.
struct Handshake {
    // A fixed-capacity store of name/value pairs; pair i is (keys[i], values[i]).
    struct KeyValue {
        std::size_t len = 0;
        std::span<std::string_view> keys;
        std::span<std::string_view> values;

        // An empty store of `capacity` pairs. OutOfMemory (nothing kept).
        [[nodiscard]] static Result<KeyValue> init(std::pmr::memory_resource* allocator, std::size_t capacity) noexcept;
        void deinit(std::pmr::memory_resource* allocator) noexcept;
    };

    // Scratch storage of one upgrade. Lent by the upgrade step, given back
    // with release when its connection is cleaned up.
    struct State {
        std::size_t len = 0;  // bytes of buf in use
        std::span<std::byte> buf;
        KeyValue req_headers;
        KeyValue res_headers;
        Pool* pool = nullptr;

        // A state with its buffer and stores allocated from the pool's
        // allocator. OutOfMemory (nothing kept).
        [[nodiscard]] static Result<State> init(Pool& pool) noexcept;
        // Resets the lengths and gives the state to its pool. Never fails.
        void release() noexcept;
        // Frees the buffer and both stores, not the state record.
        void deinit() noexcept;
    };

    // The permessage-deflate parameters of an upgrade.
    struct Compression {
        bool client_no_context_takeover = false;
        bool server_no_context_takeover = false;
    };

    std::string_view url;
    std::string_view key;
    std::string_view method;
    KeyValue* headers = nullptr;
    KeyValue* res_headers = nullptr;
    std::string_view raw_header;
    std::optional<Compression> compression;
};

// A fixed number of handshake states made up front, taken back last in,
// first out: slots [0, available) hold idle states. A state given back to a
// full pool is freed. One per server; release runs on any pool thread, init
// and deinit while nobody else uses the pool.
class Pool {
public:
    // A pool of `count` states, allocated with `allocator` (the pool record
    // too). OutOfMemory (nothing kept).
    [[nodiscard]] static Result<Pool*> init(std::pmr::memory_resource* allocator, std::size_t count,
                                            std::size_t buffer_size, std::size_t max_req_headers,
                                            std::size_t max_res_headers) noexcept;
    // Takes a state back, or frees it when every slot is idle. Never fails.
    void release(Handshake::State* state) noexcept;
    // Frees every slot's state, the slots and the pool record itself. Every
    // lent state must be back.
    void deinit() noexcept;

    [[nodiscard]] std::size_t count() const noexcept { return states.size(); }

    std::mutex mutex;  // guards: available, states; a leaf lock
    std::size_t available = 0;
    std::pmr::memory_resource* allocator = nullptr;
    std::size_t buffer_size = 0;
    std::size_t max_req_headers = 0;
    std::size_t max_res_headers = 0;
    std::span<Handshake::State*> states;

private:
    void freeState(Handshake::State* state) noexcept;
};

}  // namespace tarvik::websocket::handshake
