#pragma once

#include <cstddef>
#include <memory_resource>

namespace tarvik {

// An allocator over a caller's buffer: bump allocation, no individual frees,
// and owns() tells whether a block lies inside the buffer. Not thread-safe.
class FixedBufferResource final : public std::pmr::memory_resource {
public:
    FixedBufferResource() noexcept = default;
    FixedBufferResource(void* buffer, std::size_t size) noexcept
        : begin_(static_cast<std::byte*>(buffer)), size_(size) {}

    [[nodiscard]] void* tryAllocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t)) noexcept;

    [[nodiscard]] bool owns(const void* p) const noexcept {
        auto* b = static_cast<const std::byte*>(p);
        return b >= begin_ && b < begin_ + size_;
    }

    // Changes the length of the block at `p` (`old_size` bytes) in place.
    // Shrinking always succeeds and gives the room back when the block is the
    // most recent one; growing succeeds only for the most recent block and
    // only up to the buffer's end. A block from elsewhere is refused.
    [[nodiscard]] bool resize(void* p, std::size_t old_size, std::size_t new_size) noexcept;

    // Forgets every allocation.
    void reset() noexcept { used_ = 0; }

    [[nodiscard]] std::size_t used() const noexcept { return used_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

protected:
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) noexcept override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

private:
    std::byte* begin_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tarvik
