#pragma once

// Bump-pointer arithmetic shared by Arena and FixedBufferResource.

#include <cstddef>
#include <cstdint>

namespace tarvik::detail {

[[nodiscard]] inline std::size_t alignUp(std::uintptr_t p, std::size_t align) noexcept {
    return static_cast<std::size_t>((p + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
}

// In-place resize of the block [p, p + old_size) for a bump allocator whose
// most recent block ends at base + used, with room up to base + capacity.
[[nodiscard]] inline bool bumpResize(std::byte* base, std::size_t& used, std::size_t capacity, const std::byte* p,
                                     std::size_t old_size, std::size_t new_size) noexcept {
    if (base == nullptr || p + old_size != base + used) {
        return new_size <= old_size;
    }
    if (new_size <= old_size) {
        used -= old_size - new_size;
        return true;
    }
    if (new_size - old_size > capacity - used) {
        return false;
    }
    used += new_size - old_size;
    return true;
}

}  // namespace tarvik::detail
