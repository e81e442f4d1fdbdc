/*
 * Keeps a stack of ready, initialized HTTPConn records on top of a node pool. acquire pops one or
 * builds a new one, and release pushes one back or destroys it when the stack is full. init fills
 * the stack with min_conn records, or otherwise with max_conn (kDefaultIdle if unset) capped at
 * kDefaultIdle. The stack's capacity never changes after init.
 */
#include <tarvik/worker/http_conn_pool.hpp>

#include <algorithm>
#include <memory>
#include <new>

#include <tarvik/memory.hpp>

namespace tarvik::worker {

Result<void> HTTPConnPool::init(std::pmr::memory_resource* allocator, buffer::Pool& pool,
                                const config::Config& config) noexcept {
    allocator_ = allocator;
    config_ = &config;
    buffer_pool_ = &pool;
    const std::size_t count =
        config.workers.min_conn ? *config.workers.min_conn
                                : std::min<std::size_t>(config.workers.max_conn.value_or(kDefaultIdle), kDefaultIdle);
    // With count 0, conns_ stays null and every release drops its record, since available_ equals
    // capacity_ (both 0).
    if (count > 0) {
        conns_ = TRY(memory::allocArray<HTTPConn*>(*allocator, count));
    }
    capacity_ = count;
    available_ = 0;
    mem_pool_.emplace(allocator);
    while (available_ < count) {
        auto conn = build();
        if (!conn) {
            // deinit drops the records built so far and frees the array before the error is
            // returned.
            deinit();
            return fail(conn.error());
        }
        conns_[available_++] = *conn;
    }
    return {};
}

void HTTPConnPool::deinit() noexcept {
    while (available_ > 0) {
        drop(conns_[--available_]);
    }
    if (conns_ != nullptr) {
        // The size matches the allocation, because capacity_ was set to count at init.
        allocator_->deallocate(conns_, capacity_ * sizeof(HTTPConn*), alignof(HTTPConn*));
        conns_ = nullptr;
    }
    capacity_ = 0;
    // Reset only after every stacked record has been given back to it.
    mem_pool_.reset();
}

Result<HTTPConn*> HTTPConnPool::build() noexcept {
    HTTPConn* slot = TRY(mem_pool_->take());
    // Constructed in the slot before init. If init fails, the object is destroyed and the slot
    // returned, so nothing leaks.
    auto* conn = ::new (slot) HTTPConn(allocator_);
    if (auto res = conn->init(*buffer_pool_, *config_); !res) {
        std::destroy_at(conn);
        mem_pool_->give(conn);
        return fail(res.error());
    }
    return conn;
}

Result<HTTPConn*> HTTPConnPool::acquire() noexcept {
    if (available_ > 0) {
        return conns_[--available_];
    }
    return build();
}

void HTTPConnPool::release(HTTPConn* conn) noexcept {
    // With the stack full, the record is deinitialized, destroyed and its memory returned to the
    // node pool.
    if (available_ == capacity_) {
        drop(conn);
        return;
    }
    conns_[available_++] = conn;
}

void HTTPConnPool::drop(HTTPConn* conn) noexcept {
    conn->deinit();
    std::destroy_at(conn);
    mem_pool_->give(conn);
}

}  // namespace tarvik::worker
