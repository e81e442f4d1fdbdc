/*
 * Tests the buffer Pool, Provider and Writer: last-in-first-out lending, freeing of surplus
 * buffers, unwinding on out-of-memory at each allocation, pooled versus dynamic buffers, Writer
 * growth steps and the size limit, and staged bytes. A counting resource and a limited resource
 * confirm that each test frees everything it took.
 */
#include <websocket/buffer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory_resource>
#include <set>

#include <tarvik/testing/memory.hpp>

namespace tarvik::websocket::buffer {
namespace {

// Counts live allocations so a test can see what was freed.
class CountingResource final : public std::pmr::memory_resource {
public:
    // This is allocations minus deallocations, so it reads zero once everything has been freed.
    std::size_t live = 0;
    std::size_t allocations = 0;
    // The size of the most recent allocation, used to check that sizes are exact.
    std::size_t last_size = 0;

protected:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        ++live;
        ++allocations;
        last_size = bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        --live;
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(Pool, LendsLastInFirstOutAndFreesSurplus) {
    CountingResource mr;
    {
        Pool pool;
        ASSERT_TRUE(pool.init(&mr, 2, 16));
        // One slot array plus two buffers.
        EXPECT_EQ(mr.live, 3u);  // slots + 2 buffers
        auto a = *pool.acquire();
        auto b = *pool.acquire();
        // With both buffers out, acquire fails instead of allocating.
        EXPECT_FALSE(pool.acquire());
        pool.release(a);
        pool.release(b);
        // The last buffer released, b, comes back first.
        EXPECT_EQ(pool.acquire()->data(), b.data());
        EXPECT_EQ(pool.acquire()->data(), a.data());
        pool.release(a);
        pool.release(b);
        // Full: a third buffer (necessarily fresh) is freed on release.
        auto x = *pool.acquireOrCreate();
        auto y = *pool.acquireOrCreate();
        // Both pooled buffers are out, so this one is newly allocated.
        auto fresh = *pool.acquireOrCreate();
        pool.release(x);
        pool.release(y);
        const std::size_t live = mr.live;
        pool.release(fresh);
        // The pool is full, so the third release frees its buffer.
        EXPECT_EQ(mr.live, live - 1);
        EXPECT_EQ(pool.idle(), 2u);
    }
    // Leaving scope frees the pool and its buffers.
    EXPECT_EQ(mr.live, 0u);
}

TEST(Pool, EmptyPoolAlwaysAllocatesAndFrees) {
    CountingResource mr;
    Pool pool;
    ASSERT_TRUE(pool.init(&mr, 0, 0));
    EXPECT_FALSE(pool.acquire());
    auto buf = pool.acquireOrCreate();
    ASSERT_TRUE(buf);
    // A pool sized zero hands out zero-length buffers.
    EXPECT_EQ(buf->size(), 0u);
    const std::size_t live = mr.live;
    pool.release(*buf);
    // With no slot, the released buffer is freed.
    EXPECT_EQ(mr.live, live - 1);
}

// Each allocation of the buffer components fails in turn: the failure comes
// out as OutOfMemory and whatever was taken before it is freed; with one
// allocation more the operation succeeds.
TEST(Buffers, OutOfMemoryAtEveryAllocation) {
    struct Row {
        const char* name;
        std::size_t allocations;  // that the operation makes when it succeeds
        std::function<Result<void>(std::pmr::memory_resource&)> run;
    };
    const Row rows[] = {
        {"pool of three", 4,
         [](std::pmr::memory_resource& mem) {
             Pool pool;
             return pool.init(&mem, 3, 16);
         }},
        {"fresh buffer from an empty pool", 2,
         [](std::pmr::memory_resource& mem) -> Result<void> {
             Pool pool;
             TRY(pool.init(&mem, 0, 16));
             pool.release(TRY(pool.acquireOrCreate()));
             return {};
         }},
        {"provider with a pool", 3,
         [](std::pmr::memory_resource& mem) {
             Provider provider;
             return provider.init(&mem, {.count = 2, .size = 32, .max = 64});
         }},
        {"dynamic buffer from the provider", 1,
         [](std::pmr::memory_resource& mem) -> Result<void> {
             Provider provider;
             TRY(provider.init(&mem, {.count = 0, .size = 0, .max = 64}));
             provider.release(TRY(provider.alloc(10)));
             return {};
         }},
        {"writer growth", 2,
         [](std::pmr::memory_resource& mem) -> Result<void> {
             Provider provider;
             TRY(provider.init(&mem, {.count = 0, .size = 0, .max = 64}));
             char scratch[4];
             Writer w({}, false, provider, scratch);
             TRY(w.writeAll(std::as_bytes(std::span("01234567", 8))));
             auto grown = w.writeAll(std::as_bytes(std::span("89", 2)));
             if (!grown) {  // nothing changed
                 EXPECT_EQ(w.pos, 8u);
                 EXPECT_EQ(std::memcmp(w.written().data(), "01234567", 8), 0);
             }
             return grown;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every budget below the count must fail, and the exact count must succeed.
        for (std::size_t budget = 0; budget <= row.allocations; ++budget) {
            SCOPED_TRACE(budget);
            tarvik::testing::LimitedResource mem(budget);
            const Result<void> result = row.run(mem);
            if (budget < row.allocations) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), Error::OutOfMemory);
            } else {
                EXPECT_TRUE(result);
            }
            // Leaks are checked for every budget, including the failing ones.
            EXPECT_EQ(mem.live, 0u);
        }
    }
}

TEST(Provider, WithoutPoolAllocatesExactly) {
    // Either count 0 or size 0 leaves the provider with no pool.
    for (Config cfg : {Config{.count = 0, .size = 64, .max = 100}, Config{.count = 2, .size = 0, .max = 100}}) {
        CountingResource mr;
        Provider provider;
        ASSERT_TRUE(provider.init(&mr, cfg));
        EXPECT_FALSE(provider.hasPool());
        auto buf = provider.alloc(100);
        ASSERT_TRUE(buf);
        EXPECT_EQ(buf->type, Buffer::Type::dynamic);
        EXPECT_EQ(buf->data.size(), 100u);
        // The allocation is exactly 100 bytes, not rounded up.
        EXPECT_EQ(mr.last_size, 100u);
        // 101 bytes exceeds max 100.
        auto too_large = provider.alloc(101);
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error(), Error::TooLarge);
        provider.release(*buf);
        provider.deinit();
        EXPECT_EQ(mr.live, 0u);
    }
}

TEST(Provider, PooledBuffersAreTrimmedAndComeBackWhole) {
    CountingResource mr;
    Provider provider;
    ASSERT_TRUE(provider.init(&mr, {.count = 2, .size = 64, .max = 1000}));
    auto full = *provider.alloc(64);
    // The pooled buffer is trimmed to the 1 byte requested.
    auto one = *provider.alloc(1);
    EXPECT_EQ(full.type, Buffer::Type::pooled);
    EXPECT_EQ(one.type, Buffer::Type::pooled);
    EXPECT_EQ(one.data.size(), 1u);
    auto empty_pool = *provider.alloc(10);  // pool empty: dynamic, exact size
    EXPECT_EQ(empty_pool.type, Buffer::Type::dynamic);
    EXPECT_EQ(empty_pool.data.size(), 10u);
    // 65 bytes exceeds the pool's buffer size of 64, so the buffer is dynamic.
    auto over = *provider.alloc(65);
    EXPECT_EQ(over.type, Buffer::Type::dynamic);
    provider.release(one);
    auto again = *provider.alloc(64);
    // The trimmed buffer comes back at its full 64 bytes, in the same memory.
    EXPECT_EQ(again.data.data(), one.data.data());
    EXPECT_EQ(again.data.size(), 64u);
    for (Buffer b : {full, again, empty_pool, over}) {
        provider.release(b);
    }
    provider.deinit();
    EXPECT_EQ(mr.live, 0u);
}

TEST(Writer, GrowthSteps) {
    std::vector<std::size_t> steps;
    // Asking each time for one byte more than the current capacity traces the growth sequence.
    for (std::size_t cap = 0; cap < 390;) {
        cap = Writer::growCapacity(cap, cap + 1);
        steps.push_back(cap);
    }
    // Each expected step equals cap + cap/2 + 8. For example, 65 + 32 + 8 = 105.
    EXPECT_EQ(steps, (std::vector<std::size_t>{8, 20, 38, 65, 105, 165, 255, 390}));
    // Steps repeat until the need is met: 100 → 158 → 245 → 375.
    EXPECT_EQ(Writer::growCapacity(100, 300), 375u);
    EXPECT_EQ(Writer::growCapacity(2048, 2049), 3080u);
    // Growth near the top saturates at SIZE_MAX instead of overflowing.
    EXPECT_EQ(Writer::growCapacity(SIZE_MAX - 4, SIZE_MAX), SIZE_MAX);
}

TEST(Writer, LimitAndPooledGrowth) {
    CountingResource mr;
    Provider provider;
    // A pool of one 8-byte buffer, with messages capped at 20 bytes.
    ASSERT_TRUE(provider.init(&mr, {.count = 1, .size = 8, .max = 20}));
    char scratch[4];
    {
        // The writer starts on the pool's own buffer.
        auto start = *provider.pool.acquireOrCreate();
        Writer w(start, true, provider, scratch);
        ASSERT_TRUE(w.writeAll(std::as_bytes(std::span("01234567", 8))));
        EXPECT_TRUE(w.pooled);
        ASSERT_TRUE(w.writeAll(std::as_bytes(std::span("89", 2))));  // grows: leaves the pool
        EXPECT_FALSE(w.pooled);
        // Growing hands the pooled buffer back, so the pool is idle again.
        EXPECT_EQ(provider.pool.idle(), 1u);
        // 8 + 2 + 10 reaches the 20-byte cap.
        ASSERT_TRUE(w.writeAll(std::as_bytes(std::span("abcdefghij", 10))));  // exactly max
        auto over = w.writeAll(std::as_bytes(std::span("!", 1)));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), Error::TooLarge);
        // The refused byte leaves both the position and the content unchanged.
        EXPECT_EQ(w.pos, 20u);
        EXPECT_EQ(std::memcmp(w.written().data(), "0123456789abcdefghij", 20), 0);
    }
    provider.deinit();
    EXPECT_EQ(mr.live, 0u);
}

TEST(Writer, DrainAppendsStagedBytesAndCountsOnlyData) {
    Provider provider;
    ASSERT_TRUE(provider.init(std::pmr::new_delete_resource(), {.count = 0, .size = 0, .max = 100}));
    char scratch[4];
    Writer w({}, false, provider, scratch);
    std::memcpy(scratch, "ab", 2);
    // Setting `end` makes "ab" look like bytes staged in scratch.
    w.end = 2;
    // The staged "ab" is moved out, but only data bytes are counted, so the result is 0.
    EXPECT_EQ(*w.drain({}), 0u);
    EXPECT_EQ(w.end, 0u);
    const std::span<const char> slices[] = {std::span("cd", 2), std::span("e", 1)};
    // The last slice repeats 3 times, giving "cd" + "eee" = 5 counted bytes.
    EXPECT_EQ(*w.drainSplat(slices, 3), 5u);
    EXPECT_EQ(std::memcmp(w.written().data(), "abcdeee", 7), 0);
    EXPECT_EQ(w.pos, 7u);
    // Through the byte-writer interface: staged and direct bytes land in order.
    ASSERT_TRUE(static_cast<io::Writer&>(w).writeAll(std::span("fghijk", 6)));
    // flush moves bytes still staged in scratch into the written data.
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(std::memcmp(w.written().data(), "abcdeeefghijk", 13), 0);
}

}  // namespace
}  // namespace tarvik::websocket::buffer
