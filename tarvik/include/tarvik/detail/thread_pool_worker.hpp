#pragma once

// The record of one pool thread and the constants it runs by. The pool in
// <tarvik/thread_pool.hpp> builds one record per thread and names the type
// thread_pool::Worker.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <tarvik/arena.hpp>
#include <tarvik/detail/thread_pool_futex.hpp>
#include <tarvik/error.hpp>

namespace tarvik::thread_pool::detail {

// Records sit on cache lines of their own so that pool threads locking their
// own rings do not false-share.
inline constexpr std::size_t kCacheLine = 64;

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

    // Takes the ring (`backlog` slots, 2 when `backlog` is 0 or 1) and a
    // scratch buffer of `buffer_size` bytes from `arena`. Fails with
    // OutOfMemory; the arena keeps whatever it handed out.
    [[nodiscard]] Result<void> init(Arena& arena, Worker* peer_worker, std::uint32_t backlog,
                                    std::uint64_t buffer_size) noexcept {
        const std::size_t slots = ringSlots(backlog);
        if (slots > SIZE_MAX / sizeof(Job)) {
            return fail(Error::OutOfMemory);
        }
        void* ring = arena.tryAllocate(slots * sizeof(Job), std::max(alignof(Job), kCacheLine));
        if (ring == nullptr) {
            return fail(Error::OutOfMemory);
        }
        void* scratch = arena.tryAllocate(buffer_size, kCacheLine);
        if (scratch == nullptr) {
            return fail(Error::OutOfMemory);
        }
        queue = std::span<Job>(static_cast<Job*>(ring), slots);
        std::uninitialized_value_construct(queue.begin(), queue.end());
        buffer = std::span<std::byte>(static_cast<std::byte*>(scratch), buffer_size);
        peer = peer_worker;
        return {};
    }

    // The thread body: runs jobs, its own first and then single ones taken
    // from its peer, until it has been stopped and its own ring is empty.
    template <void (*Fn)(const Job&, std::span<std::byte>) noexcept>
    void run() noexcept {
        while (std::optional<Job> job = getNext(true)) {
            busy_.store(true, std::memory_order_relaxed);
            Fn(*job, buffer);
            busy_.store(false, std::memory_order_relaxed);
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
        if (!block && !has_jobs_.load(std::memory_order_relaxed)) {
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
            // while we were asking the peer is not missed. sleeping_ is set and
            // the wake word read in the same critical section as the emptiness
            // test, so a spawn either sees sleeping_ and bumps the word (and the
            // wait below returns at once if it comes before it), or it put its
            // jobs in before the test.
            if (tail == head && !stopped) {
                sleeping_ = true;
                const std::uint32_t seen = wake_word_.load(std::memory_order_relaxed);
                lock.unlock();
                futexWait(wake_word_, seen);
                lock.lock();
                sleeping_ = false;
            }
        }
        Job job = queue[tail];
        tail = advance(tail);
        if (tail == head) {
            has_jobs_.store(false, std::memory_order_relaxed);
        }
        const bool wake_writer = writer_waiting_;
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
                writer_waiting_ = true;
                do {
                    write_cond.wait(lock);
                    room = freeRoom();
                } while (room == 0);
                writer_waiting_ = false;
            }
            const std::size_t n = std::min(room, jobs.size());
            if (tail == head) {
                has_jobs_.store(true, std::memory_order_relaxed);
            }
            for (std::size_t i = 0; i < n; ++i) {
                queue[head] = jobs[i];
                head = advance(head);
            }
            // A thread that is not asleep finds the jobs by itself: it is
            // running a job, watching has_jobs_, or about to test the ring
            // under this mutex. A sleeping one is woken once: clearing the
            // flag keeps the next spawn from waking it again.
            const bool wake_reader = wakeSleeper();
            lock.unlock();
            if (wake_reader) {
                futexWakeOne(wake_word_);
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
            futexWakeOne(wake_word_);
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
        return sleeping_;
    }

    // A hint, read without the mutex: the owning thread runs no job and its
    // ring is empty, so jobs handed to it now start at once.
    [[nodiscard]] bool idle() const noexcept {
        return !busy_.load(std::memory_order_relaxed) && !has_jobs_.load(std::memory_order_relaxed);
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
                if (has_jobs_.load(std::memory_order_relaxed)) {
                    return std::nullopt;
                }
                if (peer->has_jobs_.load(std::memory_order_relaxed)) {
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
        if (!sleeping_) {
            return false;
        }
        sleeping_ = false;
        wake_word_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    [[nodiscard]] std::size_t advance(std::size_t i) const noexcept { return i + 1 == queue.size() ? 0 : i + 1; }

    [[nodiscard]] std::size_t freeRoom() const noexcept {
        return head < tail ? tail - head - 1 : (queue.size() - 1) - head + tail;
    }

    // Written under the mutex, by the loop thread and the threads taking jobs.
    // guards: tail, head, the ring's slots, stopped, sleeping_ and
    // writer_waiting_. Never held together with another record's mutex.
    std::mutex mutex;
    std::size_t tail = 0;  // oldest queued job
    std::size_t head = 0;  // next free slot
    bool stopped = false;
    bool sleeping_ = false;        // the owning thread sleeps on wake_word_
    bool writer_waiting_ = false;  // the loop thread waits on write_cond
    // Bumped under the mutex to wake the owning thread; it sleeps on the value
    // it read under the mutex, so a wake-up between its unlock and its sleep
    // is not lost.
    std::atomic<std::uint32_t> wake_word_{0};

    // Whether the ring holds jobs: set by spawn, cleared by the take that
    // empties the ring, both under the mutex. Read without it, as a hint, by
    // the spinning owner and peers; on a line of its own so that watching it
    // does not disturb the lock.
    alignas(kCacheLine) std::atomic<bool> has_jobs_{false};

    // Whether the owning thread is running a job; written by it alone, read
    // by the loop thread as a hint when it picks the thread for a batch.
    alignas(kCacheLine) std::atomic<bool> busy_{false};

    // Set by init, read-only while the threads run.
    alignas(kCacheLine) std::span<Job> queue;
    std::span<std::byte> buffer;
    Worker* peer = nullptr;

    alignas(kCacheLine) std::condition_variable write_cond;  // waited on by the loop thread only
};

}  // namespace tarvik::thread_pool::detail
