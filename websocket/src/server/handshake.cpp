/*
 * Builds a fixed number of handshake states and holds them in Pool. Each state has a byte buffer
 * and two key/value header tables sized from the pool's settings. Pool::init allocates the slot
 * array, the Pool itself and `count` states. A failure at any step frees everything taken before
 * it, in reverse order. State::release clears the lengths and hands the state back. The pool keeps
 * it if a slot is free and otherwise frees it. Pool::deinit frees the states in its slots and then
 * its own memory.
 */
#include <websocket/server/handshake.hpp>

#include <new>

#include <tarvik/memory.hpp>
#include <websocket/buffer.hpp>

namespace tarvik::websocket::handshake {

namespace {

// deallocate needs the same size and alignment that the array was allocated with.
template <class T>
void freeArray(std::pmr::memory_resource* mr, std::span<T> a) noexcept {
    mr->deallocate(a.data(), a.size() * sizeof(T), alignof(T));
}

}  // namespace

Result<Handshake::KeyValue> Handshake::KeyValue::init(std::pmr::memory_resource* allocator,
                                                      std::size_t capacity) noexcept {
    // Keys are allocated first, so a failure on values frees only keys.
    std::string_view* keys = TRY(memory::allocArray<std::string_view>(*allocator, capacity));
    auto values = memory::allocArray<std::string_view>(*allocator, capacity);
    if (!values) {
        freeArray(allocator, std::span(keys, capacity));
        return fail(values.error());
    }
    return KeyValue{0, {keys, capacity}, {*values, capacity}};
}

void Handshake::KeyValue::deinit(std::pmr::memory_resource* allocator) noexcept {
    freeArray(allocator, keys);
    freeArray(allocator, values);
    keys = values = {};
    len = 0;
}

Result<Handshake::State> Handshake::State::init(Pool& pool) noexcept {
    // Order is buffer, request table, response table. Each failure frees the earlier parts in
    // reverse.
    const std::span<std::byte> buf = TRY(buffer::allocBytes(pool.allocator, pool.buffer_size));
    auto req = KeyValue::init(pool.allocator, pool.max_req_headers);
    if (!req) {
        buffer::freeBytes(pool.allocator, buf);
        return fail(req.error());
    }
    auto res = KeyValue::init(pool.allocator, pool.max_res_headers);
    if (!res) {
        req->deinit(pool.allocator);
        buffer::freeBytes(pool.allocator, buf);
        return fail(res.error());
    }
    // The pool pointer is stored so that release and deinit can reach the allocator and the pool.
    return State{0, buf, *req, *res, &pool};
}

void Handshake::State::release() noexcept {
    // Only the lengths are reset. The buffer and tables are kept for the next handshake.
    len = 0;
    req_headers.len = 0;
    res_headers.len = 0;
    pool->release(this);
}

void Handshake::State::deinit() noexcept {
    buffer::freeBytes(pool->allocator, buf);
    req_headers.deinit(pool->allocator);
    res_headers.deinit(pool->allocator);
}

Result<Pool*> Pool::init(std::pmr::memory_resource* allocator, std::size_t count, std::size_t buffer_size,
                         std::size_t max_req_headers, std::size_t max_res_headers) noexcept {
    Handshake::State** slots = TRY(memory::allocArray<Handshake::State*>(*allocator, count));
    auto pool_mem = memory::allocArray<Pool>(*allocator, 1);
    if (!pool_mem) {
        freeArray(allocator, std::span(slots, count));
        return fail(pool_mem.error());
    }
    // Pool is built with placement new in raw memory. `available` starts at `count` because every
    // state begins in a slot.
    Pool* pool = ::new (*pool_mem) Pool();
    pool->available = count;
    pool->allocator = allocator;
    pool->buffer_size = buffer_size;
    pool->max_req_headers = max_req_headers;
    pool->max_res_headers = max_res_headers;
    pool->states = {slots, count};
    for (std::size_t i = 0; i < count; ++i) {
        auto record = memory::allocArray<Handshake::State>(*allocator, 1);
        // A failure to allocate the record becomes a state failure, so both cases share one unwind
        // path.
        auto state = record ? Handshake::State::init(*pool) : fail(record.error());
        if (!state) {
            // The record is freed only if it was allocated. State::init has already freed its own
            // parts.
            if (record) {
                freeArray(allocator, std::span(*record, 1));
            }
            // This frees slots i-1 down to 0. For example, a failure at i = 2 frees slots 1 and 0.
            while (i-- > 0) {
                pool->freeState(slots[i]);
            }
            pool->~Pool();
            freeArray(allocator, std::span(pool, 1));
            freeArray(allocator, std::span(slots, count));
            return fail(state.error());
        }
        slots[i] = ::new (*record) Handshake::State(*state);
    }
    return pool;
}

void Pool::freeState(Handshake::State* state) noexcept {
    state->deinit();
    freeArray(allocator, std::span(state, 1));
}

void Pool::release(Handshake::State* state) noexcept {
    {
        std::scoped_lock lock(mutex);
        // The state is stored while a slot is free. Otherwise it is freed after the mutex is
        // released.
        if (available < states.size()) {
            states[available++] = state;
            return;
        }
    }
    freeState(state);
}

void Pool::deinit() noexcept {
    for (Handshake::State* state : states) {
        freeState(state);
    }
    // The allocator is saved because the destructor below ends this object's lifetime.
    std::pmr::memory_resource* mr = allocator;
    freeArray(mr, states);
    this->~Pool();
    freeArray(mr, std::span(this, 1));
}

}  // namespace tarvik::websocket::handshake
