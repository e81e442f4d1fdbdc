#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

#include <tarvik/error.hpp>

// Allocation from a std::pmr::memory_resource without exceptions. The
// std::pmr interface reports failure by throwing std::bad_alloc; everything
// on a request, loop or pool-thread path allocates through these helpers,
// which turn that into Error::OutOfMemory. The resources of this system that
// have a non-throwing tryAllocate throw through throwIfNull, the one place
// that meets the interface's throwing contract.
namespace tarvik::memory {

// `bytes` bytes at `align` from `resource`. OutOfMemory when the resource
// cannot provide them.
[[nodiscard]] Result<void*> tryAllocate(std::pmr::memory_resource& resource, std::size_t bytes,
                                        std::size_t align) noexcept;

// Storage for `n` objects of T from `resource`; the objects are not built.
// OutOfMemory when the resource cannot provide it or the size overflows.
template <class T>
[[nodiscard]] Result<T*> allocArray(std::pmr::memory_resource& resource, std::size_t n) noexcept {
    if (n > SIZE_MAX / sizeof(T)) {
        return fail(Error::OutOfMemory);
    }
    void* p = TRY(tryAllocate(resource, n * sizeof(T), alignof(T)));
    return static_cast<T*>(p);
}

// `p`, or std::bad_alloc when it is null: the do_allocate of a resource whose
// own tryAllocate returns nullptr on failure.
[[nodiscard]] void* throwIfNull(void* p);

}  // namespace tarvik::memory
