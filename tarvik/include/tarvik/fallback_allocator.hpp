#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>

#include <tarvik/arena.hpp>
#include <tarvik/fixed_buffer_resource.hpp>

namespace tarvik {

// The allocator behind everything one request allocates while it is
// dispatched: the pool thread's scratch buffer first, the connection's request
// arena once the scratch buffer has no room. Nothing is freed individually; a
// request's memory goes back wholesale, the scratch buffer by being reused for
// the pool thread's next request (each request builds a fresh FallbackAllocator
// over it, so it starts with the whole buffer), the arena by its reset after
// the request.
//
// Lives on the pool thread's stack for one request and must outlive every use
// of it. Not thread-safe; neither copyable nor movable (users hold its
// address as their memory resource).
class FallbackAllocator final : public std::pmr::memory_resource {
public:
    FallbackAllocator(std::span<std::byte> scratch, Arena& request_arena) noexcept
        : fixed(scratch.data(), scratch.size()), fallback(request_arena) {}
    FallbackAllocator(const FallbackAllocator&) = delete;
    FallbackAllocator& operator=(const FallbackAllocator&) = delete;

    // `bytes` at `align` from the scratch buffer when it has room, else from
    // the request arena; nullptr when the arena is out of memory too.
    [[nodiscard]] void* tryAllocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t)) noexcept;

    // Whether the block at `p` (`old_size` bytes, from this allocator) now has
    // `new_size` bytes in place. Shrinking always succeeds; growing succeeds
    // only for the most recent block of its source and only as far as that
    // source has room. Memory never moves.
    [[nodiscard]] bool resize(void* p, std::size_t old_size, std::size_t new_size) noexcept;

    // `p` when resize succeeds, else nullptr: a caller that cannot grow in
    // place allocates a new block and copies.
    [[nodiscard]] void* remap(void* p, std::size_t old_size, std::size_t new_size) noexcept {
        return resize(p, old_size, new_size) ? p : nullptr;
    }

    // Whether `p` lies inside the scratch buffer.
    [[nodiscard]] bool inScratch(const void* p) const noexcept { return fixed.owns(p); }

protected:
    // Throws std::bad_alloc when both sources are exhausted, as the std::pmr
    // interface requires; tryAllocate is the non-throwing form.
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    // Frees nothing, for blocks of either source: they stay in use until the
    // request ends.
    void do_deallocate(void*, std::size_t, std::size_t) noexcept override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

private:
    FixedBufferResource fixed;  // over the pool thread's scratch buffer; also answers ownership
    Arena& fallback;            // the connection's request arena
};

}  // namespace tarvik
