#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <type_traits>

#include <tarvik/arena.hpp>
#include <tarvik/assert.hpp>
#include <tarvik/detail/thread_pool_worker.hpp>
#include <tarvik/error.hpp>
#include <tarvik/thread.hpp>

// The handler thread pool of one HTTP worker. The worker's loop thread collects
// jobs in a batch of up to 16 and hands each batch to the next pool thread in
// turn; each pool thread has its own ring queue and its own scratch buffer, and
// a thread whose ring is empty takes single jobs from one fixed other thread,
// its peer, before it goes to sleep.
namespace tarvik::thread_pool {

// Jobs handed to a pool thread at once.
inline constexpr std::size_t kBatchSize = 16;

// The pool's settings, given to init.
struct Opts {
    std::uint32_t count;        // pool threads; 0 is raised to 1
    std::uint32_t backlog;      // slots of each thread's ring; 0 and 1 become 2 (one slot always stays free)
    std::uint64_t buffer_size;  // bytes of each thread's scratch buffer
};

// One pool thread's record (its ring, its scratch buffer, its peer); see
// <tarvik/detail/thread_pool_worker.hpp>.
using detail::Worker;

// The pool. `Fn` is the job function, called on a pool thread with a copy of
// the job and that thread's scratch buffer; it handles its own errors.
//
// The loop thread alone calls spawn and flush and reads batch_size; init,
// stop and deinit are called by the thread that owns the HTTP worker. Neither
// copyable nor movable: the threads hold the addresses of its records.
template <class Job, void (*Fn)(const Job&, std::span<std::byte>) noexcept>
class ThreadPool {
    static_assert(std::is_trivially_copyable_v<Job>, "jobs are copied by value into the batch and the rings");
    static_assert(std::is_default_constructible_v<Job>, "ring slots and the batch are built empty");

public:
    ThreadPool() noexcept = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() { deinit(); }

    // Takes every ring and scratch buffer from an arena over `allocator` and
    // starts opts.count threads (at least 1), each with a 16 MiB stack; they
    // wait for jobs at once. Fails with OutOfMemory or the thread-start error
    // (SystemResources, ...), after stopping and joining the threads already
    // started and releasing the arena.
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, Opts opts) noexcept {
        TARVIK_ASSERT(workers.empty());
        opts.count = std::max<std::uint32_t>(opts.count, 1);
        arena.emplace(allocator);

        auto thread_mem = arena->template allocArray<Thread>(opts.count);
        auto worker_mem = arena->template allocArray<Worker<Job>>(opts.count);
        if (!thread_mem || !worker_mem) {
            arena.reset();
            return fail(Error::OutOfMemory);
        }
        std::span<Worker<Job>> records(*worker_mem, opts.count);
        std::uninitialized_default_construct(records.begin(), records.end());
        for (std::size_t i = 0; i < records.size(); ++i) {
            Worker<Job>* peer = &records[detail::peerIndex(i, records.size())];
            if (auto built = records[i].init(*arena, peer, opts.backlog, opts.buffer_size); !built) {
                std::destroy(records.begin(), records.end());
                arena.reset();
                return fail(built.error());
            }
        }

        std::span<Thread> handles(*thread_mem, opts.count);
        std::uninitialized_default_construct(handles.begin(), handles.end());
        for (std::size_t i = 0; i < handles.size(); ++i) {
            Worker<Job>* record = &records[i];
            auto started = Thread::spawn([record]() noexcept { record->template run<Fn>(); });
            if (!started) {
                for (std::size_t j = 0; j < i; ++j) {
                    records[j].stop();
                    handles[j].join();
                }
                std::destroy(handles.begin(), handles.end());
                std::destroy(records.begin(), records.end());
                arena.reset();
                return fail(started.error());
            }
            handles[i] = std::move(*started);
        }

        threads = handles;
        workers = records;
        worker_index = 0;
        batch_size = 0;
        stopped = false;
        return {};
    }

    // Adds one job to the batch; the 16th hands the whole batch to the next
    // thread at once (and may wait there for room). Loop thread only.
    void spawn(const Job& job) noexcept {
        batch[batch_size] = job;
        ++batch_size;
        if (batch_size == kBatchSize) {
            flush(kBatchSize);
        }
    }

    // Hands the first `n` jobs of the batch to the next thread in turn (the
    // first flush after init goes to thread 1, or 0 with one thread); waits
    // while that thread's ring is full. When that thread is running a job and
    // another one is idle, the batch goes to the first idle thread after it
    // instead: a job that blocks (a peer that does not read its response
    // holds a thread for up to the send time-out) must not hold back requests
    // that other threads could run, since nobody may take them from that
    // thread's ring. The turn itself still advances by one. The loop thread
    // calls it with batch_size at the end of every wake-up.
    void flush(std::size_t n) noexcept {
        TARVIK_ASSERT(n <= kBatchSize);
        // Only a running pool takes jobs: a stopped thread never makes room again.
        TARVIK_ASSERT(!workers.empty() && !stopped);
        batch_size = 0;
        ++worker_index;
        std::size_t target = worker_index % workers.size();
        for (std::size_t k = 0; k < workers.size(); ++k) {
            const std::size_t i = (worker_index + k) % workers.size();
            if (workers[i].idle()) {
                target = i;
                break;
            }
        }
        workers[target].spawn(std::span<const Job>(batch.data(), n));
    }

    // Stops every thread and joins them, in index order. Each thread first
    // runs the jobs already in its own ring. Jobs still in the batch are not
    // handed over. Call after the loop thread has ended; idempotent.
    void stop() noexcept {
        stopped = true;
        for (Worker<Job>& record : workers) {
            record.stop();
        }
        for (Thread& thread : threads) {
            thread.join();
        }
    }

    // Frees the thread handles, the records, every ring and every scratch
    // buffer at once (stopping the threads first if stop was not called).
    void deinit() noexcept {
        if (workers.empty()) {
            return;
        }
        stop();
        std::destroy(threads.begin(), threads.end());
        std::destroy(workers.begin(), workers.end());
        threads = {};
        workers = {};
        arena.reset();
    }

    // Pool threads (0 before init).
    [[nodiscard]] std::size_t count() const noexcept { return workers.size(); }

    // The record of pool thread `i`.
    [[nodiscard]] Worker<Job>& worker(std::size_t i) noexcept { return workers[i]; }

    // Jobs in the batch that the next flush hands over, 0 to 15 between calls.
    std::size_t batch_size = 0;

private:
    bool stopped = false;
    std::span<Thread> threads;
    std::size_t worker_index = 0;  // incremented, wrapping, before each hand-over
    std::span<Worker<Job>> workers;
    std::optional<Arena> arena;    // holds threads, workers, every ring and scratch buffer
    std::array<Job, kBatchSize> batch{};
};

}  // namespace tarvik::thread_pool
