#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik::params {

// The route parameters of one request. The router appends the values as it
// walks the path and attaches the route's names once it has found the route.
// Values and names are views into bytes owned elsewhere (the request buffer,
// the route patterns). Both arrays share one block taken at init from an
// arena; nothing is allocated or freed afterwards. Not thread-safe.
class Params {
public:
    std::size_t len = 0;                  // values held, 0 to capacity()
    std::span<std::string_view> names;    // names[i] names values[i] once attached
    std::span<std::string_view> values;   // parameter values in path order

    // An empty store of capacity 0.
    Params() noexcept = default;

    // A store of `capacity` parameters from `allocator`, or OutOfMemory.
    [[nodiscard]] static Result<Params> init(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept;

    [[nodiscard]] std::size_t capacity() const noexcept { return values.size(); }

    // Appends a value; a full store ignores the call without a report.
    void addValue(std::string_view value) noexcept;

    // Attaches the matched route's parameter names, in pattern order, to the
    // values held: names beyond len are not attached (their values were
    // dropped at the capacity). len does not change.
    void addNames(std::span<const std::string_view> route_names) noexcept;

    // The value of the first parameter named `name`, or nothing.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const noexcept;

    // Forgets every value; the block stays.
    void reset() noexcept { len = 0; }
};

}  // namespace tarvik::params
