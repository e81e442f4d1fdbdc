#pragma once

#include <cstdint>

namespace tarvik::bench {

// Heap allocations (operator new and malloc) made by this process so far.
[[nodiscard]] std::uint64_t allocations() noexcept;

}  // namespace tarvik::bench
