#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>

#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/object_pool.hpp>
#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {

// An HTTP worker's connection records: an idle stack of ready records, most
// recently released first, and growth from a pool of record storage. Used by
// the loop thread only (init by the thread that builds the worker), so nothing
// here is locked. Built in place with init, released with deinit.
class HTTPConnPool {
public:
    // Records built up front when neither workers.min_conn nor workers.max_conn is set.
    static constexpr std::size_t kDefaultIdle = 64;

    HTTPConnPool() noexcept = default;
    HTTPConnPool(const HTTPConnPool&) = delete;
    HTTPConnPool& operator=(const HTTPConnPool&) = delete;
    ~HTTPConnPool() { deinit(); }

    // Idle stack size: workers.min_conn when set, else min(workers.max_conn
    // or 64, 64). Builds that many records up front. `allocator`, `pool` and
    // `config` must outlive the pool. Errors: OutOfMemory, or a record's init
    // error (what was built is released again).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, buffer::Pool& pool,
                                    const config::Config& config) noexcept;
    // Releases every idle record and all record storage. Records handed out
    // must have been given back (release or drop) before. Idempotent.
    void deinit() noexcept;

    // The last released idle record, else a newly built one. Errors:
    // OutOfMemory, or the record's init error.
    [[nodiscard]] Result<HTTPConn*> acquire() noexcept;
    // Takes a record back onto the idle stack, or releases it (deinit) when
    // the stack is full; its storage stays for later records. The caller has
    // ended its request with requestDone first. Cannot fail.
    void release(HTTPConn* conn) noexcept;
    // Releases a handed-out record without keeping it idle.
    void drop(HTTPConn* conn) noexcept;

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t available() const noexcept { return available_; }
    // Record storage made so far (idle, handed out or free).
    [[nodiscard]] std::size_t storageTotal() const noexcept { return mem_pool_ ? mem_pool_->total() : 0; }

private:
    [[nodiscard]] Result<HTTPConn*> build() noexcept;

    HTTPConn** conns_ = nullptr;  // the idle stack
    std::size_t capacity_ = 0;
    std::size_t available_ = 0;
    std::pmr::memory_resource* allocator_ = nullptr;
    const config::Config* config_ = nullptr;
    buffer::Pool* buffer_pool_ = nullptr;
    std::optional<ObjectPool<HTTPConn>> mem_pool_;  // storage of every record made
};

}  // namespace tarvik::worker
