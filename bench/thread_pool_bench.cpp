// Jobs per second through the handler thread pool (the loop thread spawning,
// flushing partial batches as at the end of a wake-up, pool threads running),
// and the per-request allocator's cost. Both report heap allocations per
// iteration, which must be zero once the pool is built.
#include <tarvik/fallback_allocator.hpp>
#include <tarvik/thread_pool.hpp>

#include <alloc_counter.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

struct CountJob {
    std::atomic<std::uint64_t>* done;
};

void countJob(const CountJob& job, std::span<std::byte> buf) noexcept {
    buf[0] = std::byte{1};  // the job touches its thread's scratch buffer
    job.done->fetch_add(1, std::memory_order_release);
}

using Pool = tarvik::thread_pool::ThreadPool<CountJob, &countJob>;

// Args: pool threads, jobs per iteration, jobs per wake-up (the loop flushes
// its partial batch after each group, as it does after each epoll wait).
void BM_SpawnFlush(benchmark::State& state) {
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    const auto jobs = static_cast<std::uint64_t>(state.range(1));
    const auto per_wakeup = static_cast<std::uint64_t>(state.range(2));
    Pool pool;
    if (!pool.init(std::pmr::new_delete_resource(), {.count = threads, .backlog = 500, .buffer_size = 32768})) {
        state.SkipWithError("init failed");
        return;
    }
    std::atomic<std::uint64_t> done{0};
    std::uint64_t target = 0;
    const std::uint64_t allocs_before = tarvik::bench::allocations();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < jobs; ++i) {
            pool.spawn(CountJob{&done});
            if ((i + 1) % per_wakeup == 0 && pool.batch_size > 0) {
                pool.flush(pool.batch_size);
            }
        }
        if (pool.batch_size > 0) {
            pool.flush(pool.batch_size);
        }
        target += jobs;
        while (done.load(std::memory_order_acquire) < target) {
            std::this_thread::yield();
        }
    }
    const std::uint64_t allocs = tarvik::bench::allocations() - allocs_before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * jobs));
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    pool.stop();
    pool.deinit();
}
BENCHMARK(BM_SpawnFlush)
    ->ArgNames({"threads", "jobs", "per_wakeup"})
    ->Args({1, 4096, 128})
    ->Args({4, 4096, 128})
    ->Args({32, 4096, 128})
    ->Args({4, 4096, 4})
    ->Args({32, 4096, 4})
    ->UseRealTime();

// One request's worth of allocations (header block, body writer growth,
// a few small records) through a fresh FallbackAllocator over a scratch
// buffer, then the request arena's reset. Arg: bytes per request, so the
// larger case spills into the arena.
void BM_FallbackAllocatorRequest(benchmark::State& state) {
    const auto request_bytes = static_cast<std::size_t>(state.range(0));
    alignas(64) static std::byte scratch[32768];
    tarvik::Arena request_arena;
    const std::uint64_t allocs_before = tarvik::bench::allocations();
    for (auto _ : state) {
        tarvik::FallbackAllocator alloc(scratch, request_arena);
        std::size_t left = request_bytes;
        std::size_t size = 64;
        while (left > 0) {
            const std::size_t n = std::min(size, left);
            void* p = alloc.tryAllocate(n, 8);
            benchmark::DoNotOptimize(p);
            if (!alloc.resize(p, n, n + 16)) {  // a writer trying to grow in place first
                benchmark::DoNotOptimize(alloc.tryAllocate(n + 16, 8));
            }
            left -= n;
            size = size < 4096 ? size * 2 : 64;
        }
        request_arena.reset(8192);
    }
    const std::uint64_t allocs = tarvik::bench::allocations() - allocs_before;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_bytes));
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FallbackAllocatorRequest)->Arg(2048)->Arg(20000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
