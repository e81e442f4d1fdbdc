// Counts every heap allocation of the benchmark process, so a benchmark can
// report allocations per iteration. operator new is replaced; malloc is
// wrapped through glibc's __libc_malloc.
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

std::uint64_t tarvik::bench::allocations() noexcept { return g_allocs.load(std::memory_order_relaxed); }

extern "C" void* malloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// operator new goes through malloc above, so it is counted there.
