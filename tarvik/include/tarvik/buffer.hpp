#pragma once

// PLACEHOLDER: the request-body buffer pool. The request component replaces
// this file; the names and signatures below stay.

#include <cstddef>
#include <memory_resource>

#include <tarvik/error.hpp>

namespace tarvik::buffer {

// An HTTP worker's pool of large request-body buffers. Neither copyable nor
// movable; built in place with init, released with deinit.
class Pool {
public:
    Pool() noexcept = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, std::size_t count, std::size_t size) noexcept {
        (void)allocator;
        (void)count;
        (void)size;
        return {};
    }
    void deinit() noexcept {}
};

}  // namespace tarvik::buffer
