#include <tarvik/fallback_allocator.hpp>

#include <tarvik/memory.hpp>

namespace tarvik {

void* FallbackAllocator::tryAllocate(std::size_t bytes, std::size_t align) noexcept {
    if (void* p = fixed.tryAllocate(bytes, align)) {
        return p;
    }
    return fallback.tryAllocate(bytes, align);
}

bool FallbackAllocator::resize(void* p, std::size_t old_size, std::size_t new_size) noexcept {
    if (fixed.owns(p) && fixed.resize(p, old_size, new_size)) {
        return true;
    }
    // Arena blocks, and scratch blocks the scratch buffer cannot grow: the
    // arena grows only its own most recent block, so it refuses those.
    return fallback.resize(p, old_size, new_size);
}

void* FallbackAllocator::do_allocate(std::size_t bytes, std::size_t align) {
    return memory::throwIfNull(tryAllocate(bytes, align));
}

}  // namespace tarvik
