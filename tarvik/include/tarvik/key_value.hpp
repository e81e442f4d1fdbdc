#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <tarvik/error.hpp>
#include <tarvik/memory.hpp>

namespace tarvik::key_value {

// The one-byte hash of a name: 0 for an empty name, else h = 5 and then
// h = h * 31 + c (mod 256) for each byte c.
[[nodiscard]] constexpr std::uint8_t strHash(std::string_view key) noexcept {
    if (key.empty()) {
        return 0;
    }
    std::uint8_t h = 5;
    for (char c : key) {
        h = static_cast<std::uint8_t>(h * 31 + static_cast<unsigned char>(c));
    }
    return h;
}

// The value of one multipart field.
struct MultiForm {
    std::string_view value;                   // the field's content
    std::optional<std::string_view> filename;  // the file name of an uploaded file
};

// A fixed-capacity, insertion-ordered store of name/value pairs with a
// one-byte hash per name. Names and values are views: the store never copies
// the bytes they refer to, which must outlive it (or its next reset).
//
// The three arrays share one block taken at init (keys, then values, then the
// hash bytes). Nothing is allocated afterwards and nothing is freed: the block
// goes with its allocator (an arena). Not thread-safe; one user at a time.
template <class Value>
class Store {
    static_assert(std::is_trivially_destructible_v<Value>, "store blocks live in arenas and are never destroyed");

public:
    std::size_t len = 0;                 // pairs held, 0 to capacity()
    std::span<std::string_view> keys;    // the names, in insertion order
    std::span<Value> values;             // values[i] belongs to keys[i]
    std::span<std::uint8_t> hashes;      // hashes[i] == strHash(keys[i])

    // An empty store of capacity 0.
    Store() noexcept = default;

    // A store of `capacity` pairs whose block comes from `allocator`, or
    // OutOfMemory.
    [[nodiscard]] static Result<Store> init(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept {
        Store store;
        if (capacity == 0) {
            return store;
        }
        constexpr std::size_t kEntry = sizeof(std::string_view) + sizeof(Value) + 1;
        if (capacity > SIZE_MAX / kEntry) {
            return fail(Error::OutOfMemory);
        }
        constexpr std::size_t kAlign = alignof(std::string_view) > alignof(Value) ? alignof(std::string_view)
                                                                                  : alignof(Value);
        static_assert(sizeof(std::string_view) % alignof(Value) == 0, "values follow the keys unpadded");
        void* block = TRY(memory::tryAllocate(allocator, capacity * kEntry, kAlign));
        auto* keys = static_cast<std::string_view*>(block);
        auto* values = reinterpret_cast<Value*>(keys + capacity);
        auto* hashes = reinterpret_cast<std::uint8_t*>(values + capacity);
        for (std::size_t i = 0; i < capacity; ++i) {
            ::new (keys + i) std::string_view();
            ::new (values + i) Value();
            ::new (hashes + i) std::uint8_t(0);
        }
        store.keys = {keys, capacity};
        store.values = {values, capacity};
        store.hashes = {hashes, capacity};
        return store;
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return keys.size(); }

    // Appends a pair. A full store ignores the call without a report; a name
    // given twice is held twice.
    void add(std::string_view key, Value value) noexcept
        requires std::is_same_v<Value, std::string_view>
    {
        if (len == capacity()) {
            return;
        }
        keys[len] = key;
        values[len] = value;
        hashes[len] = strHash(key);
        ++len;
    }

    // The value of the first pair whose name equals `key` byte for byte
    // (case-sensitive), or nothing.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const noexcept
        requires std::is_same_v<Value, std::string_view>
    {
        const std::uint8_t h = strHash(key);
        for (std::size_t i = 0; i < len; ++i) {
            if (hashes[i] == h && keys[i] == key) {
                return values[i];
            }
        }
        return std::nullopt;
    }

    // Whether get(key) finds a value.
    [[nodiscard]] bool has(std::string_view key) const noexcept
        requires std::is_same_v<Value, std::string_view>
    {
        return get(key).has_value();
    }

    // Forgets every pair; the block and the capacity stay.
    void reset() noexcept { len = 0; }
};

// Request headers, query and form; response headers.
using KeyValue = Store<std::string_view>;
// The multipart-form store.
using MultiFormKeyValue = Store<MultiForm>;

}  // namespace tarvik::key_value
