/*
 * Keeps route parameters as parallel name and value spans cut from one allocation: init reserves
 * both, addValue appends values in match order, addNames then labels the values already added, and
 * get looks a name up.
 */
#include <tarvik/params.hpp>

#include <algorithm>
#include <new>

#include <tarvik/memory.hpp>

namespace tarvik::params {

Result<Params> Params::init(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept {
    Params params;
    if (capacity == 0) {
        return params;
    }
    // Guards the 2 * capacity below against overflowing size_t.
    if (capacity > SIZE_MAX / 2) {
        return fail(Error::OutOfMemory);
    }
    std::string_view* refs = TRY(memory::allocArray<std::string_view>(allocator, 2 * capacity));
    // Both halves start as empty views, so unfilled slots are valid to read.
    for (std::size_t i = 0; i < 2 * capacity; ++i) {
        ::new (refs + i) std::string_view();
    }
    params.names = {refs, capacity};
    params.values = {refs + capacity, capacity};
    return params;
}

void Params::addValue(std::string_view value) noexcept {
    // Values beyond capacity are dropped without an error.
    if (len == capacity()) {
        return;
    }
    values[len] = value;
    ++len;
}

void Params::addNames(std::span<const std::string_view> route_names) noexcept {
    // Only as many names as values are copied; with two values and three route names, the third
    // name is ignored.
    const std::size_t n = std::min(len, route_names.size());
    std::copy_n(route_names.begin(), n, names.begin());
}

std::optional<std::string_view> Params::get(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < len; ++i) {
        if (names[i] == name) {
            return values[i];
        }
    }
    return std::nullopt;
}

}  // namespace tarvik::params
