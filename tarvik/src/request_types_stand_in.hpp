/*
 * Declares the request method enum and two fixed-capacity tables whose storage comes from a
 * polymorphic memory resource. Params pairs route parameter values with names. KeyValue keeps
 * key/value pairs with a one-byte hash per key to speed up lookups. Each init allocates one block.
 * After that, the add calls fill slots in order until capacity is reached, and reset only rewinds
 * len, so the storage is reused and never freed.
 */
#pragma once

// TEMPORARY stand-in for tarvik/types.hpp, tarvik/params.hpp and
// tarvik/key_value.hpp while they are written on another branch. Deleted once
// they are merged.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik {

enum class Method : std::uint8_t { GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT, OTHER };

}  // namespace tarvik

namespace tarvik::params {

class Params {
public:
    // One allocation holds 2 * capacity views: names take the first half and values the second. An
    // allocation failure becomes OutOfMemory instead of escaping the noexcept function.
    [[nodiscard]] static Result<Params> init(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept {
        Params p;
        try {
            auto* block = static_cast<std::string_view*>(
                allocator.allocate(2 * capacity * sizeof(std::string_view), alignof(std::string_view)));
            p.names = {block, capacity};
            p.values = {block + capacity, capacity};
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        p.capacity_ = capacity;
        return p;
    }
    // Values beyond capacity are dropped without an error, and len counts only the stored ones.
    void addValue(std::string_view value) noexcept {
        if (len < capacity_) {
            values[len++] = value;
        }
    }
    // Names are copied only into the first len slots, so names beyond the matched values are left
    // unset.
    void addNames(std::span<const std::string_view> route_names) noexcept {
        for (std::size_t i = 0; i < len && i < route_names.size(); ++i) {
            names[i] = route_names[i];
        }
    }
    void reset() noexcept { len = 0; }

    std::size_t len = 0;
    std::span<std::string_view> names;
    std::span<std::string_view> values;

private:
    std::size_t capacity_ = 0;
};

}  // namespace tarvik::params

namespace tarvik::key_value {

class KeyValue {
public:
    [[nodiscard]] static Result<KeyValue> init(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept {
        KeyValue kv;
        // Each slot needs a key view, a value view and one hash byte. With capacity 4 and 16-byte
        // views, that is 4 * 33 = 132 bytes.
        const std::size_t bytes = capacity * (2 * sizeof(std::string_view) + 1);
        try {
            auto* block = static_cast<std::string_view*>(allocator.allocate(bytes, alignof(std::string_view)));
            kv.keys = {block, capacity};
            kv.values = {block + capacity, capacity};
            kv.hashes = {reinterpret_cast<std::uint8_t*>(block + 2 * capacity), capacity};
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        kv.capacity_ = capacity;
        return kv;
    }
    // Starts from 5 and multiplies by 31 per byte, modulo 256. For "a" (97) that gives 5 * 31 + 97
    // = 252. Collisions are common, so has still compares the keys themselves.
    static std::uint8_t strHash(std::string_view key) noexcept {
        if (key.empty()) {
            return 0;
        }
        std::uint8_t h = 5;
        for (char c : key) {
            h = static_cast<std::uint8_t>(h * 31 + static_cast<std::uint8_t>(c));
        }
        return h;
    }
    // A full table ignores the pair silently.
    void add(std::string_view key, std::string_view value) noexcept {
        if (len == capacity_) {
            return;
        }
        keys[len] = key;
        values[len] = value;
        hashes[len] = strHash(key);
        ++len;
    }
    // A linear scan where the hash byte skips most string comparisons; matching is case-sensitive.
    [[nodiscard]] bool has(std::string_view key) const noexcept {
        const std::uint8_t h = strHash(key);
        for (std::size_t i = 0; i < len; ++i) {
            if (hashes[i] == h && keys[i] == key) {
                return true;
            }
        }
        return false;
    }
    void reset() noexcept { len = 0; }

    std::size_t len = 0;
    std::span<std::string_view> keys;
    std::span<std::string_view> values;
    std::span<std::uint8_t> hashes;

private:
    std::size_t capacity_ = 0;
};

}  // namespace tarvik::key_value
