/*
 * Converts allocation failure between its two forms: tryAllocate turns a resource's std::bad_alloc
 * into Error::OutOfMemory, and throwIfNull turns a null pointer back into std::bad_alloc.
 */
#include <tarvik/memory.hpp>

#include <new>

namespace tarvik::memory {

Result<void*> tryAllocate(std::pmr::memory_resource& resource, std::size_t bytes, std::size_t align) noexcept {
    try {
        return resource.allocate(bytes, align);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

void* throwIfNull(void* p) {
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace tarvik::memory
