#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>

#include <tarvik/arena.hpp>
#include <tarvik/assert.hpp>
#include <tarvik/error.hpp>
#include <tarvik/thread.hpp>

// The handler thread pool of one HTTP worker. The worker's loop thread collects
// jobs in a batch of up to 16 and hands each batch to the next pool thread in
// turn; each pool thread has its own ring queue and its own scratch buffer, and
// a thread whose ring is empty takes single jobs from one fixed other thread,
// its peer, before it goes to sleep.
namespace tarvik::thread_pool {

// Per-thread records sit on cache lines of their own so that pool threads
// locking their own rings do not false-share.
inline constexpr std::size_t kCacheLine = 64;

// Jobs handed to a pool thread at once.
inline constexpr std::size_t kBatchSize = 16;

// How long a pool thread whose ring and peer are empty keeps watching them
// before it sleeps on its wake word: in effect one round of 32 looks. A batch
// that arrives within this window is picked up without a futex wake-up and a
// context switch; an idle pool still goes to sleep and uses no CPU. Kept this
// short on purpose: batches go to the threads in turn, so a thread's own next
// batch is usually many flushes away, and under load a longer watch mostly
// takes the core from the loop thread and from the threads that have work
// (with 32 threads on 4 cores, 20 us cost a third of the throughput and tripled
// the 99th-percentile latency).
inline constexpr std::chrono::nanoseconds kSpinFor = std::chrono::microseconds(1);

// Tells the core that the caller is busy-waiting.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeping and waking on a 32-bit word. A pool thread sleeps on its own word
// rather than on a condition variable: glibc marks a mutex contended whenever
// a condition wait re-takes it, so every later unlock of the ring's mutex
// would cost a futex wake-up although nobody waits.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps until woken, unless `word` no longer holds `expected`. May return
// early (a signal, a spurious wake-up): callers test their condition again.
inline void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes one thread sleeping on `word`.
inline void futexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct Opts {
    std::uint32_t count;        // pool threads; 0 is raised to 1
    std::uint32_t backlog;      // slots of each thread's ring; 0 and 1 become 2 (one slot always stays free)
    std::uint64_t buffer_size;  // bytes of each thread's scratch buffer
};

// Slots of a ring configured with `backlog`: one slot always stays free, so
// fewer than 2 could hold no job.
[[nodiscard]] constexpr std::size_t ringSlots(std::uint32_t backlog) noexcept {
    return backlog < 2 ? 2 : backlog;
}

// Index of the thread that thread `i` takes jobs from when its own ring is
// empty: twice its index, modulo the thread count. Thread 0 is its own peer,
// and odd-numbered threads are nobody's peer.
[[nodiscard]] constexpr std::size_t peerIndex(std::size_t i, std::size_t count) noexcept {
    return (2 * i) % count;
}

// One pool thread's state: its ring queue of jobs, its scratch buffer and the
// peer it takes jobs from when idle. The ring is filled by the loop thread and
// emptied by the owning thread and by every thread whose peer this is.
template <class Job>
class alignas(kCacheLine) Worker {
public:
    Worker() noexcept = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Takes the ring and the scratch buffer from `arena`. Fails with
    // OutOfMemory; the arena keeps whatever it handed out.
    [[nodiscard]] Result<void> init(Arena& arena, Worker* peer_worker, const Opts& opts) noexcept {
        const std::size_t slots = ringSlots(opts.backlog);
        if (slots > SIZE_MAX / sizeof(Job)) {
            return fail(Error::OutOfMemory);
        }
        void* ring = arena.tryAllocate(slots * sizeof(Job), std::max(alignof(Job), kCacheLine));
        if (ring == nullptr) {
            return fail(Error::OutOfMemory);
        }
        void* scratch = arena.tryAllocate(opts.buffer_size, kCacheLine);
        if (scratch == nullptr) {
            return fail(Error::OutOfMemory);
        }
        queue = std::span<Job>(static_cast<Job*>(ring), slots);
        std::uninitialized_value_construct(queue.begin(), queue.end());
        buffer = std::span<std::byte>(static_cast<std::byte*>(scratch), opts.buffer_size);
        peer = peer_worker;
        return {};
    }

    // The thread body: runs jobs, its own first and then single ones taken
    // from its peer, until it has been stopped and its own ring is empty.
    template <void (*Fn)(const Job&, std::span<std::byte>) noexcept>
    void run() noexcept {
        while (std::optional<Job> job = getNext(true)) {
            busy.store(true, std::memory_order_relaxed);
            Fn(*job, buffer);
            busy.store(false, std::memory_order_relaxed);
        }
    }

    // The oldest job of this ring, else (when `block`) one job from the peer,
    // else (when `block`) waits for one: it watches both rings for kSpinFor,
    // then sleeps until a spawn or a stop wakes it. Returns none when the ring
    // is empty and either `block` is false or the thread has been stopped; a stopped
    // thread hands out every job still in its ring first. Called with `block`
    // by the owning thread, without it by the threads whose peer this is. The
    // own mutex is never held while the peer's is taken.
    [[nodiscard]] std::optional<Job> getNext(bool block) noexcept {
        // The hint is read without the mutex: a peer that finds it clear
        // returns at once, as it would have with the ring seen empty under the
        // lock a moment earlier. Only the owning thread calls with `block`.
        if (!block && !has_jobs.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        std::unique_lock lock(mutex);
        while (tail == head) {
            if (!block || stopped) {
                return std::nullopt;
            }
            lock.unlock();
            if (std::optional<Job> job = awaitJob()) {
                return job;
            }
            lock.lock();
            // stopped is tested again under the mutex, so a stop that came
            // while we were asking the peer is not missed. sleeping is set and
            // the wake word read in the same critical section as the emptiness
            // test, so a spawn either sees sleeping and bumps the word (and the
            // wait below returns at once if it comes before it), or put its
            // jobs in before the test.
            if (tail == head && !stopped) {
                sleeping = true;
                const std::uint32_t seen = wake_word.load(std::memory_order_relaxed);
                lock.unlock();
                futexWait(wake_word, seen);
                lock.lock();
                sleeping = false;
            }
        }
        Job job = queue[tail];
        tail = advance(tail);
        if (tail == head) {
            has_jobs.store(false, std::memory_order_relaxed);
        }
        const bool wake_writer = writer_waiting;
        lock.unlock();
        if (wake_writer) {
            write_cond.notify_one();
        }
        return job;
    }

    // Copies `jobs` into the ring, waiting for room while it is full (a batch
    // larger than the room goes in piece by piece). Loop thread only; must not
    // be called once the owning thread has ended.
    void spawn(std::span<const Job> jobs) noexcept {
        while (!jobs.empty()) {
            std::unique_lock lock(mutex);
            std::size_t room = freeRoom();
            if (room == 0) {
                writer_waiting = true;
                do {
                    write_cond.wait(lock);
                    room = freeRoom();
                } while (room == 0);
                writer_waiting = false;
            }
            const std::size_t n = std::min(room, jobs.size());
            if (tail == head) {
                has_jobs.store(true, std::memory_order_relaxed);
            }
            for (std::size_t i = 0; i < n; ++i) {
                queue[head] = jobs[i];
                head = advance(head);
            }
            // A thread that is not asleep finds the jobs by itself: it is
            // running a job, watching has_jobs, or about to test the ring
            // under this mutex. A sleeping one is woken once: clearing the
            // flag keeps the next spawn from waking it again.
            const bool wake_reader = wakeSleeper();
            lock.unlock();
            if (wake_reader) {
                futexWakeOne(wake_word);
            }
            jobs = jobs.subspan(n);
        }
    }

    // Marks the thread stopped (once) and wakes it. It still runs the jobs in
    // its own ring, then ends.
    void stop() noexcept {
        bool wake_reader = false;
        {
            std::scoped_lock lock(mutex);
            if (stopped) {
                return;
            }
            stopped = true;
            wake_reader = wakeSleeper();
        }
        if (wake_reader) {
            futexWakeOne(wake_word);
        }
    }

    // Jobs waiting in the ring.
    [[nodiscard]] std::size_t queued() noexcept {
        std::scoped_lock lock(mutex);
        return head >= tail ? head - tail : queue.size() - tail + head;
    }

    // Whether the owning thread is asleep waiting for jobs.
    [[nodiscard]] bool asleep() noexcept {
        std::scoped_lock lock(mutex);
        return sleeping;
    }

    // A hint, read without the mutex: the owning thread runs no job and its
    // ring is empty, so jobs handed to it now start at once.
    [[nodiscard]] bool idle() const noexcept {
        return !busy.load(std::memory_order_relaxed) && !has_jobs.load(std::memory_order_relaxed);
    }

    // The scratch buffer passed to every job this thread runs.
    [[nodiscard]] std::span<std::byte> scratch() const noexcept { return buffer; }

private:
    // With the own ring empty: asks the peer for one job, then keeps watching
    // the own ring's hint and the peer's for up to kSpinFor, taking a job
    // from the peer when it has one. Returns none when the own ring got jobs
    // or the time is up; the caller then tests its ring under the mutex. A
    // stop is seen only then, so a thread stopped while watching may still
    // take one job from its peer, as one stopped while asking it would.
    [[nodiscard]] std::optional<Job> awaitJob() noexcept {
        if (std::optional<Job> job = peer->getNext(false)) {
            return job;
        }
        const auto until = std::chrono::steady_clock::now() + kSpinFor;
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (has_jobs.load(std::memory_order_relaxed)) {
                    return std::nullopt;
                }
                if (peer->has_jobs.load(std::memory_order_relaxed)) {
                    if (std::optional<Job> job = peer->getNext(false)) {
                        return job;
                    }
                }
                cpuRelax();
            }
            if (std::chrono::steady_clock::now() >= until) {
                return std::nullopt;
            }
        }
    }

    // With the mutex held: whether the owning thread sleeps and must be
    // woken; if so, marks it awake and bumps the wake word.
    [[nodiscard]] bool wakeSleeper() noexcept {
        if (!sleeping) {
            return false;
        }
        sleeping = false;
        wake_word.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    [[nodiscard]] std::size_t advance(std::size_t i) const noexcept { return i + 1 == queue.size() ? 0 : i + 1; }

    [[nodiscard]] std::size_t freeRoom() const noexcept {
        return head < tail ? tail - head - 1 : (queue.size() - 1) - head + tail;
    }

    // Written under the mutex, by the loop thread and the threads taking jobs.
    // guards: tail, head, the ring's slots, stopped, sleeping and
    // writer_waiting. Never held together with another record's mutex.
    std::mutex mutex;
    std::size_t tail = 0;  // oldest queued job
    std::size_t head = 0;  // next free slot
    bool stopped = false;
    bool sleeping = false;        // the owning thread sleeps on wake_word
    bool writer_waiting = false;  // the loop thread waits on write_cond
    // Bumped under the mutex to wake the owning thread; it sleeps on the value
    // it read under the mutex, so a wake-up between its unlock and its sleep
    // is not lost.
    std::atomic<std::uint32_t> wake_word{0};

    // Whether the ring holds jobs: set by spawn, cleared by the take that
    // empties the ring, both under the mutex. Read without it, as a hint, by
    // the spinning owner and peers; on a line of its own so that watching it
    // does not disturb the lock.
    alignas(kCacheLine) std::atomic<bool> has_jobs{false};

    // Whether the owning thread is running a job; written by it alone, read
    // by the loop thread as a hint when it picks the thread for a batch.
    alignas(kCacheLine) std::atomic<bool> busy{false};

    // Set by init, read-only while the threads run.
    alignas(kCacheLine) std::span<Job> queue;
    std::span<std::byte> buffer;
    Worker* peer = nullptr;

    alignas(kCacheLine) std::condition_variable write_cond;  // waited on by the loop thread only
};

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
            if (auto built = records[i].init(*arena, &records[peerIndex(i, records.size())], opts); !built) {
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
