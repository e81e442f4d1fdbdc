#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <span>

#include <tarvik/arena.hpp>
#include <tarvik/error.hpp>

namespace tarvik::buffer {

// A byte buffer tagged with how it is given back.
struct Buffer {
    enum class Type : std::uint8_t {
        arena,    // memory of an arena: goes with the arena's reset
        static_,  // a slice of memory owned elsewhere (the static request buffer)
        pooled,   // one of a Pool's buffers: goes back into the pool
        dynamic,  // a fresh allocation from the pool's allocator: freed on release
        mapped,   // pages mapped for this buffer alone: unmapped on release
    };

    std::span<char> data;  // a pooled buffer is always the pool's whole buffer_size
    Type type = Type::static_;
};

// An HTTP worker's pool of equal-size request-body buffers, allocated up front.
// A body that does not fit the static request buffer takes one on the loop
// thread; it comes back on a pool thread after the request (or on the loop
// thread after a parse error). With no buffer free, or for a body larger than a
// pooled buffer, a fresh allocation serves instead and is counted in
// tarvik_alloc_buffer_empty or tarvik_alloc_buffer_large (bytes, not calls).
//
// Thread-safe: the mutex covers only the slot stack, never an allocation.
// Neither copyable nor movable; built in place with init, released with deinit
// (or the destructor).
class Pool {
public:
    Pool() noexcept = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { deinit(); }

    // Allocates `count` buffers of `size` bytes from `allocator`. On failure
    // frees what it took and returns OutOfMemory; the pool stays empty.
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, std::size_t count,
                                    std::size_t size) noexcept;

    // Frees every buffer. Every buffer taken must have been given back.
    void deinit() noexcept;

    // Fresh buffers of at least this many bytes are mapped for themselves and
    // unmapped on release rather than taken from the allocator: the C
    // library keeps large freed blocks once its own mapping threshold has
    // risen, so a wave of large bodies would hold its memory for good.
    static constexpr std::size_t kMapThreshold = 128 * 1024;

    // A buffer for `size` bytes: the most recently returned pooled buffer
    // (whole, type pooled) when `size` is at most buffer_size() and one is
    // free; otherwise exactly `size` fresh bytes, after adding `size` to the
    // matching counter: mapped (type mapped) from kMapThreshold bytes on,
    // else from `allocator` and tagged `type`: arena for an arena, dynamic
    // only when `allocator` is the pool's own, since release frees dynamic
    // buffers with that. OutOfMemory when the fresh allocation fails (the
    // counter has already grown).
    [[nodiscard]] Result<Buffer> allocType(std::pmr::memory_resource& allocator, Buffer::Type type,
                                           std::size_t size) noexcept;

    // allocType with the arena as the allocator and type arena.
    [[nodiscard]] Result<Buffer> arenaAlloc(Arena& arena, std::size_t size) noexcept {
        return allocType(arena, Buffer::Type::arena, size);
    }

    // Gives a buffer back by its type: pooled into the pool, dynamic freed
    // with the pool's allocator, mapped unmapped, static and arena nothing.
    // Any thread.
    void release(const Buffer& buffer) noexcept;

    [[nodiscard]] std::size_t bufferSize() const noexcept { return buffer_size_; }
    // Buffers currently in the pool (takes the lock).
    [[nodiscard]] std::size_t available() const noexcept;
    // Buffers the pool was built with.
    [[nodiscard]] std::size_t count() const noexcept { return buffers_.size(); }

private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);

    mutable std::mutex mutex_;  // guards: available_ and the contents of buffers_; no lock is taken under it
    std::size_t available_ = 0;      // slots below this index hold free buffers
    std::span<Buffer> buffers_;      // one slot per pooled buffer
    std::pmr::memory_resource* allocator_ = nullptr;
    std::size_t buffer_size_ = 0;
};

}  // namespace tarvik::buffer
