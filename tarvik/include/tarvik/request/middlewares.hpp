#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik::request {

// Per-request values keyed by name that middleware may share; the parser never
// touches it. A linear-probing table whose memory comes from the connection
// arena: it grows (before it is 80 % full) and keeps its capacity across
// clear(). Keys are views the caller keeps alive for the request.
class Middlewares {
public:
    Middlewares() noexcept = default;
    explicit Middlewares(std::pmr::memory_resource* allocator) noexcept : allocator_(allocator) {}

    // Sets `key` to `value` (replacing an earlier value). OutOfMemory.
    [[nodiscard]] Result<void> put(std::string_view key, void* value) noexcept;
    // The value of `key`, or nullptr.
    [[nodiscard]] void* get(std::string_view key) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Forgets every entry; the table stays.
    void clear() noexcept;

private:
    struct Entry {
        std::string_view key;
        void* value = nullptr;
        bool used = false;
    };
    [[nodiscard]] Entry* find(std::string_view key) const noexcept;

    std::pmr::memory_resource* allocator_ = nullptr;
    std::span<Entry> table_;  // power-of-two size
    std::size_t size_ = 0;
};

}  // namespace tarvik::request
