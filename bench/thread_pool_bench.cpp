// Jobs per second through the handler thread pool (the loop thread spawning,
// flushing partial batches as at the end of a wake-up, pool threads running),
// and the per-request allocator's cost. Both report heap allocations per
// iteration, which must be zero once the pool is built.
#include <tarvik/fallback_allocator.hpp>
#include <tarvik/thread_pool.hpp>

#include <alloc_counter.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>
#include <time.h>

namespace {

struct CountJob {
    std::atomic<std::uint64_t>* done;
};

void countJob(const CountJob& job, std::span<std::byte> buf) noexcept {
    buf[0] = std::byte{1};  // the job touches its thread's scratch buffer
    job.done->fetch_add(1, std::memory_order_release);
}

using Pool = tarvik::thread_pool::ThreadPool<CountJob, &countJob>;

// Voluntary and involuntary context switches of the whole process so far.
std::int64_t contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// CPU time of the whole process so far, in microseconds.
double processCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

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
    const std::int64_t switches_before = contextSwitches();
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
    const std::int64_t switches = contextSwitches() - switches_before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * jobs));
    state.counters["switches_per_job"] = benchmark::Counter(
        static_cast<double>(switches) / static_cast<double>(state.iterations() * jobs));
    tarvik::bench::reportAllocations(state, allocs);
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

// A lightly loaded server: one job per wake-up, wake-ups `gap_us` apart, the
// loop thread sleeping in between. Reports the CPU the whole process spends
// per job, which is what pool threads that watch for work before they sleep
// cost when the work does not come.
void BM_SparseFlush(benchmark::State& state) {
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    const auto gap = std::chrono::microseconds(state.range(1));
    Pool pool;
    if (!pool.init(std::pmr::new_delete_resource(), {.count = threads, .backlog = 500, .buffer_size = 32768})) {
        state.SkipWithError("init failed");
        return;
    }
    std::atomic<std::uint64_t> done{0};
    std::uint64_t target = 0;
    const double cpu_before = processCpuMicros();
    const std::int64_t switches_before = contextSwitches();
    for (auto _ : state) {
        pool.spawn(CountJob{&done});
        pool.flush(pool.batch_size);
        ++target;
        std::this_thread::sleep_for(gap);
    }
    while (done.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
    const double jobs = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_job"] = benchmark::Counter((processCpuMicros() - cpu_before) / jobs);
    state.counters["switches_per_job"] =
        benchmark::Counter(static_cast<double>(contextSwitches() - switches_before) / jobs);
    pool.stop();
    pool.deinit();
}
BENCHMARK(BM_SparseFlush)->ArgNames({"threads", "gap_us"})->Args({32, 10})->Args({32, 100})->Args({32, 1000})->UseRealTime();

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
    tarvik::bench::reportAllocations(state, allocs);
}
BENCHMARK(BM_FallbackAllocatorRequest)->Arg(2048)->Arg(20000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
