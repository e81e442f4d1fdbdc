/*
 * FixedBufferResource bump-allocates from a single region. tryAllocate returns nullptr once the
 * region is full, and do_allocate turns that nullptr into a throw. resize grows or shrinks in
 * place only the allocation that ends at the bump offset.
 */
#include <tarvik/fixed_buffer_resource.hpp>

#include <cstdint>

#include <tarvik/memory.hpp>

#include "bump.hpp"

namespace tarvik {

using detail::alignUp;
using detail::bumpResize;

void* FixedBufferResource::tryAllocate(std::size_t bytes, std::size_t align) noexcept {
    auto base = reinterpret_cast<std::uintptr_t>(begin_);
    // This uses the same aligned-offset arithmetic as Arena::bump; for example, begin_ at 0x2001
    // with used_ 0 and align 4 gives start 3.
    std::size_t start = alignUp(base + used_, align) - base;
    if (start > size_ || bytes > size_ - start) {
        return nullptr;
    }
    used_ = start + bytes;
    return begin_ + start;
}

bool FixedBufferResource::resize(void* p, std::size_t old_size, std::size_t new_size) noexcept {
    if (!owns(p) && p != begin_ + size_) {
        return false;
    }
    return bumpResize(begin_, used_, size_, static_cast<const std::byte*>(p), old_size, new_size);
}

void* FixedBufferResource::do_allocate(std::size_t bytes, std::size_t align) {
    return memory::throwIfNull(tryAllocate(bytes, align));
}

}  // namespace tarvik
