// The handler thread pool on real threads. Jobs that block on a per-thread
// gate pin every pool thread, so where each batch lands and who takes it can
// be observed without depending on scheduling.
#include <tarvik/thread_pool.hpp>

#include <tarvik/process.hpp>
#include <tarvik/testing/memory.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

struct Harness;

// id >= 0: an ordinary job; id < 0: a blocker that holds its thread until
// gate -id-1 opens.
struct TestJob {
    Harness* harness;
    int id;
};

void runJob(const TestJob& job, std::span<std::byte> buf) noexcept;

using Pool = thread_pool::ThreadPool<TestJob, &runJob>;

struct Harness {
    static constexpr auto kWait = 60s;  // only ends a hang

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::span<std::byte>> scratch;  // per thread, taken before any job runs
    std::map<int, std::vector<int>> ran;        // thread -> ordinary job ids, in the order run
    std::size_t ran_total = 0;
    std::map<int, int> blocker_thread;          // gate -> thread that runs its blocker
    std::vector<bool> open;

    explicit Harness(Pool& pool) {
        for (std::size_t i = 0; i < pool.count(); ++i) {
            scratch.push_back(pool.worker(i).scratch());
        }
        open.assign(pool.count(), false);
    }

    int threadOf(std::span<std::byte> buf) const {
        for (std::size_t i = 0; i < scratch.size(); ++i) {
            if (scratch[i].data() == buf.data() && scratch[i].size() == buf.size()) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void run(int id, std::span<std::byte> buf) {
        const int thread = threadOf(buf);
        if (!buf.empty()) {
            std::memset(buf.data(), thread, buf.size());  // the whole buffer is the thread's
        }
        std::unique_lock lock(mu);
        if (id < 0) {
            const int gate = -id - 1;
            blocker_thread[gate] = thread;
            cv.notify_all();
            cv.wait(lock, [&] { return open[static_cast<std::size_t>(gate)]; });
            return;
        }
        ran[thread].push_back(id);
        ++ran_total;
        cv.notify_all();
    }

    template <class Pred>
    [[nodiscard]] bool waitFor(Pred pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kWait, pred);
    }

    // Hands a blocker for `gate` to the next thread in turn and waits until it
    // runs; returns the thread running it.
    int block(Pool& pool, int gate) {
        pool.spawn(TestJob{this, -gate - 1});
        pool.flush(pool.batch_size);
        if (!waitFor([&] { return blocker_thread.contains(gate); })) {
            return -1;
        }
        std::scoped_lock lock(mu);
        return blocker_thread[gate];
    }

    void release(int gate) {
        std::scoped_lock lock(mu);
        open[static_cast<std::size_t>(gate)] = true;
        cv.notify_all();
    }

    std::vector<int> ranOn(int thread) {
        std::scoped_lock lock(mu);
        return ran[thread];
    }
};

void runJob(const TestJob& job, std::span<std::byte> buf) noexcept { job.harness->run(job.id, buf); }

// For conditions nobody signals: checks every millisecond, within bounds.
template <class Pred>
[[nodiscard]] bool poll(Pred pred) {
    for (auto end = std::chrono::steady_clock::now() + Harness::kWait; std::chrono::steady_clock::now() < end;) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

std::vector<int> iota(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) {
        v.push_back(i);
    }
    return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ThreadPool, BatchesTakeTurnsAndIdleThreadsTakeFromPeers) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 4, .backlog = 100, .buffer_size = 1000}));
    Harness h(pool);

    // Each thread gets a scratch buffer of its own, on its own cache lines.
    for (std::size_t i = 0; i < h.scratch.size(); ++i) {
        EXPECT_EQ(h.scratch[i].size(), 1000u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.scratch[i].data()) % thread_pool::detail::kCacheLine, 0u);
        for (std::size_t j = 0; j < i; ++j) {
            auto* a = h.scratch[i].data();
            auto* b = h.scratch[j].data();
            EXPECT_TRUE(a + 1000 <= b || b + 1000 <= a) << i << " overlaps " << j;
        }
    }

    // Pin every thread on a blocker of its own. Peers with 4 threads:
    // 0->0, 1->2, 2->0, 3->2. Hand-overs go to threads 1, 2, 3, 0, 1, ...;
    // empty flushes skip a turn so no ring gets a blocker while a thread that
    // could take it from there is still idle.
    EXPECT_EQ(h.block(pool, 1), 1);
    pool.flush(0);  // thread 2: thread 3 is idle
    EXPECT_EQ(h.block(pool, 3), 3);
    pool.flush(0);  // thread 0: thread 2 is idle
    pool.flush(0);  // thread 1
    EXPECT_EQ(h.block(pool, 2), 2);
    pool.flush(0);  // thread 3
    EXPECT_EQ(h.block(pool, 0), 0);

    // The 16th job hands the batch over at once; the next turn is thread 1.
    for (int id = 0; id < 69; ++id) {
        pool.spawn(TestJob{&h, id});
        EXPECT_EQ(pool.batch_size, static_cast<std::size_t>(id + 1) % 16);
    }
    EXPECT_EQ(pool.batch_size, 5u);
    for (std::size_t t : {1u, 2u, 3u, 0u}) {
        EXPECT_EQ(pool.worker(t).queued(), 16u) << "thread " << t;
    }
    pool.flush(pool.batch_size);  // a partial batch, to thread 1
    EXPECT_EQ(pool.batch_size, 0u);
    EXPECT_EQ(pool.worker(1).queued(), 21u);

    // Thread 1 runs its own ring in order, then takes its peer's (thread 2)
    // jobs oldest first.
    h.release(1);
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 37; }));
    EXPECT_EQ(h.ranOn(1), concat(concat(iota(0, 16), iota(64, 69)), iota(16, 32)));
    // Thread 3 runs its own ring; its peer (thread 2) has nothing left.
    h.release(3);
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 53; }));
    EXPECT_EQ(h.ranOn(3), iota(32, 48));
    // Thread 2's ring is empty: it takes every job of its peer, thread 0.
    h.release(2);
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 69; }));
    EXPECT_EQ(h.ranOn(2), iota(48, 64));
    h.release(0);

    pool.stop();
    EXPECT_TRUE(h.ranOn(0).empty());
    EXPECT_EQ(h.ran_total, 69u);
    pool.deinit();
}

TEST(ThreadPool, SpawnWaitsForRoomInAFullRing) {
    struct Row {
        std::uint32_t backlog;
        std::size_t holds;
    };
    for (auto [backlog, holds] : {Row{0, 1}, Row{1, 1}, Row{3, 2}}) {
        SCOPED_TRACE(backlog);
        Pool pool;
        ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 1, .backlog = backlog, .buffer_size = 64}));
        Harness h(pool);
        ASSERT_EQ(h.block(pool, 0), 0);  // with one thread every batch goes to thread 0

        // The loop thread's 16th spawn hands the batch over and must wait.
        std::atomic<bool> spawned{false};
        std::thread loop([&] {
            for (int id = 0; id < 16; ++id) {
                pool.spawn(TestJob{&h, id});
            }
            spawned = true;
        });
        ASSERT_TRUE(poll([&] { return pool.worker(0).queued() == holds; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(spawned.load());
        EXPECT_EQ(pool.worker(0).queued(), holds);

        // Each job the thread takes makes room for the next.
        h.release(0);
        loop.join();
        ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 16; }));
        EXPECT_EQ(h.ranOn(0), iota(0, 16));
        pool.stop();
        pool.deinit();
    }
}

TEST(ThreadPool, StoppedThreadsRunTheirQueueThenEnd) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 2, .backlog = 8, .buffer_size = 0}));
    Harness h(pool);
    // Peers with 2 threads: 0->0, 1->0.
    ASSERT_EQ(h.block(pool, 1), 1);
    ASSERT_EQ(h.block(pool, 0), 0);
    for (int id = 0; id < 6; ++id) {
        pool.spawn(TestJob{&h, id});
        if (id % 3 == 2) {
            pool.flush(pool.batch_size);  // three jobs to thread 1, three to thread 0
        }
    }
    // Jobs still in the batch are not handed over by stop.
    pool.spawn(TestJob{&h, 99});

    pool.worker(0).stop();
    pool.worker(1).stop();
    h.release(1);
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 3; }));
    h.release(0);
    pool.stop();

    EXPECT_EQ(h.ranOn(1), iota(0, 3));  // its own queue, nothing from its peer
    EXPECT_EQ(h.ranOn(0), iota(3, 6));
    EXPECT_EQ(h.ran_total, 6u);
    pool.stop();  // a second stop changes nothing
    pool.deinit();
}

TEST(ThreadPool, ZeroThreadsBecomeOne) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 0, .backlog = 0, .buffer_size = 16}));
    ASSERT_EQ(pool.count(), 1u);
    Harness h(pool);
    for (int id = 0; id < 20; ++id) {
        pool.spawn(TestJob{&h, id});
    }
    pool.flush(pool.batch_size);
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == 20; }));
    EXPECT_EQ(h.ranOn(0), iota(0, 20));
}

TEST(ThreadPool, IdleThreadsSleepAndAreWokenBySpawn) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 4, .backlog = 8, .buffer_size = 64}));
    Harness h(pool);
    const auto allAsleep = [&] {
        for (std::size_t i = 0; i < pool.count(); ++i) {
            if (!pool.worker(i).asleep()) {
                return false;
            }
        }
        return true;
    };
    // A pool with nothing to do stops watching for work and sleeps.
    ASSERT_TRUE(poll(allAsleep));
    // A batch handed to a sleeping thread wakes it; afterwards it sleeps again.
    int id = 0;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t t = 0; t < pool.count(); ++t) {
            pool.spawn(TestJob{&h, id++});
            pool.flush(pool.batch_size);
        }
        ASSERT_TRUE(h.waitFor([&] { return h.ran_total == static_cast<std::size_t>(id); }));
        ASSERT_TRUE(poll(allAsleep));
    }
    pool.stop();
    EXPECT_EQ(h.ran_total, static_cast<std::size_t>(id));
}

// Batches arrive while their thread runs a job, while it watches for work,
// as its watch ends, and while it sleeps; small rings make the loop thread
// wait for room too. Every job runs exactly once.
TEST(ThreadPool, NoJobIsLostAroundSleep) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 4, .backlog = 8, .buffer_size = 64}));
    Harness h(pool);
    const auto busyWait = [](std::chrono::nanoseconds d) {
        for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
        }
    };
    int spawned = 0;
    for (int round = 0; round < 1500; ++round) {
        for (int k = 1 + round % 23; k > 0; --k) {
            pool.spawn(TestJob{&h, spawned++});
        }
        pool.flush(pool.batch_size);
        switch (round % 4) {
            case 0:
                break;  // the next batch goes out while these run
            case 1:
                busyWait(thread_pool::detail::kSpinFor / 4);
                break;
            case 2:  // all idle; the next batch comes around the end of their watch
                ASSERT_TRUE(h.waitFor([&] { return h.ran_total == static_cast<std::size_t>(spawned); }));
                busyWait(thread_pool::detail::kSpinFor * (round % 7) / 4);
                break;
            default:  // all idle long enough to be asleep
                ASSERT_TRUE(h.waitFor([&] { return h.ran_total == static_cast<std::size_t>(spawned); }));
                std::this_thread::sleep_for(4 * thread_pool::detail::kSpinFor);
                break;
        }
    }
    ASSERT_TRUE(h.waitFor([&] { return h.ran_total == static_cast<std::size_t>(spawned); }));
    pool.stop();
    std::vector<int> all;
    for (const auto& [thread, ids] : h.ran) {
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, iota(0, spawned));
}


TEST(ThreadPool, AllocationFailureReleasesEverything) {
    // Big scratch buffers so that each one takes an arena block of its own.
    const thread_pool::Opts opts{.count = 3, .backlog = 500, .buffer_size = 32768};
    bool built = false;
    for (std::size_t allowed = 0; allowed < 64 && !built; ++allowed) {
        SCOPED_TRACE(allowed);
        testing::LimitedResource upstream(allowed);
        Pool pool;
        auto r = pool.init(&upstream, opts);
        if (!r) {
            EXPECT_EQ(r.error(), Error::OutOfMemory);
            EXPECT_EQ(upstream.live, 0u);
            EXPECT_EQ(pool.count(), 0u);
            continue;
        }
        built = true;
        EXPECT_GT(allowed, 3u);
        pool.deinit();
        EXPECT_EQ(upstream.live, 0u);
    }
    EXPECT_TRUE(built);
}

// What a job finds of its thread's alternate signal stack.
struct AltStack {
    stack_t now{};                      // what sigaltstack reports
    const void* library_own = nullptr;  // what the library installed on the thread
};

std::mutex g_alt_mu;  // guards: g_alt
std::optional<AltStack> g_alt;

struct AltStackJob {
    int unused;
};

void reportAltStack(const AltStackJob&, std::span<std::byte>) noexcept {
    AltStack seen;
    ::sigaltstack(nullptr, &seen.now);
    seen.library_own = process::SignalStack::current();
    std::scoped_lock lock(g_alt_mu);
    g_alt = seen;
}

TEST(ThreadPool, PoolThreadsRunOnTheLibrarysOwnSignalStack) {
    // A sanitizer gives every thread an alternate stack of its own, so that
    // one is there is not enough: it must be the one the library made.
    thread_pool::ThreadPool<AltStackJob, &reportAltStack> pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), {.count = 1, .backlog = 2, .buffer_size = 64}));
    pool.spawn(AltStackJob{0});
    pool.flush(pool.batch_size);
    pool.stop();  // runs the queued job first
    pool.deinit();
    std::scoped_lock lock(g_alt_mu);
    ASSERT_TRUE(g_alt.has_value());
    EXPECT_NE(g_alt->library_own, nullptr);
    EXPECT_EQ(g_alt->now.ss_sp, g_alt->library_own);
    EXPECT_EQ(g_alt->now.ss_size, process::kSignalStackSize);
    EXPECT_EQ(g_alt->now.ss_flags & SS_DISABLE, 0);
}

#if !defined(__SANITIZE_THREAD__)
// Recurses until the thread's stack runs out; the frame stays live across the call.
[[gnu::noinline]] std::size_t exhaustStack(std::size_t depth) {
    if (depth == SIZE_MAX) {
        return 0;
    }
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return exhaustStack(depth + 1) + static_cast<std::size_t>(frame[0]);
}

struct OverflowJob {
    int unused;
};

void overflow(const OverflowJob&, std::span<std::byte>) noexcept { (void)exhaustStack(0); }

// Runs one job that overflows its pool thread's stack; never returns.
void overflowOnAPoolThread() {
    process::init();
    thread_pool::ThreadPool<OverflowJob, &overflow> pool;
    const thread_pool::Opts opts{.count = 1, .backlog = 2, .buffer_size = 64};
    if (pool.init(std::pmr::new_delete_resource(), opts)) {
        pool.spawn(OverflowJob{0});
        pool.flush(pool.batch_size);
        for (;;) {
            std::this_thread::sleep_for(1s);
        }
    }
}

TEST(ThreadPoolDeathTest, StackOverflowOnAPoolThreadIsReported) {
    // The report needs a stack of its own on the thread that overflowed,
    // not only on the main thread: the faulting address, then the trace.
    EXPECT_DEATH(overflowOnAPoolThread(), "Segmentation fault at address 0x[0-9a-f]+\n.*\\[0x[0-9a-f]+\\]");
}
#endif

}  // namespace
}  // namespace tarvik
