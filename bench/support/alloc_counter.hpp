#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace tarvik::bench {

// Heap allocations (operator new and malloc) made by this process so far.
[[nodiscard]] std::uint64_t allocations() noexcept;

// Reports `count` allocations made by the timed loop as the counter
// "allocs_per_iter".
inline void reportAllocations(benchmark::State& state, std::uint64_t count) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(count) / static_cast<double>(state.iterations()));
}

}  // namespace tarvik::bench
