#pragma once

// The router's map of static children; the router's own header includes it.

#include <cstddef>
#include <memory_resource>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik::router {

struct Part;

namespace detail {

// An open-addressing hash map from a segment text to a node held by value.
// Keys are views into the registered pattern texts. Storage comes from the
// router's allocator; the table doubles before it is 80 % full, which moves
// the nodes it holds (pointers into it are valid until the next insert).
class PartMap {
public:
    explicit PartMap(std::pmr::memory_resource* allocator) noexcept : allocator_(allocator) {}

    [[nodiscard]] const Part* find(std::string_view key) const noexcept;
    // The node under `key`, inserted as an empty node when missing.
    // OutOfMemory when the table cannot grow.
    [[nodiscard]] Result<Part*> findOrInsert(std::string_view key) noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Entry;
    [[nodiscard]] Result<void> grow() noexcept;

    std::pmr::memory_resource* allocator_;
    Entry* entries_ = nullptr;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t size_ = 0;
};

}  // namespace detail
}  // namespace tarvik::router
