/*
 * Tests buffer::Pool, which lends fixed-size pooled buffers and falls back to fresh ones. A fresh
 * buffer is made when a request exceeds the pooled size or no pooled buffer is free, and comes
 * from the arena or, from kMapThreshold up, from a mapping. Each fallback is counted in metrics by
 * bytes. release acts by the buffer's type. The tests also cover that init frees what it took when
 * it fails, and that two threads never hold the same pooled buffer.
 */
#include <tarvik/buffer.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/testing/memory.hpp>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tarvik::buffer {
namespace {

using Type = Buffer::Type;
using testing::LimitedResource;


TEST(BufferPool, PooledUpToSizeFreshAboveCountedAsLarge) {
    Pool pool;
    // Two pooled buffers of 1024 bytes each.
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 2, 1024));
    Arena arena;
    const auto large_before = metrics::metrics.alloc_buffer_large.load();

    const Buffer small = pool.arenaAlloc(arena, 10).value();
    EXPECT_EQ(small.type, Type::pooled);
    EXPECT_EQ(small.data.size(), 1024u);  // the whole pooled buffer

    const Buffer exact = pool.arenaAlloc(arena, 1024).value();
    EXPECT_EQ(exact.type, Type::pooled);
    EXPECT_EQ(pool.available(), 0u);

    // One byte over the pooled size goes to the arena at the exact size, and alloc_buffer_large
    // grows by the bytes requested, 1025.
    const Buffer above = pool.arenaAlloc(arena, 1025).value();
    EXPECT_EQ(above.type, Type::arena);
    EXPECT_EQ(above.data.size(), 1025u);
    EXPECT_EQ(metrics::metrics.alloc_buffer_large.load() - large_before, 1025u);

    pool.release(above);  // arena: nothing
    pool.release(exact);
    pool.release(small);
    // Both pooled buffers are back; the arena one was never the pool's.
    EXPECT_EQ(pool.available(), 2u);
}

TEST(BufferPool, EmptyPoolServesFreshCountedAsEmpty) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 1, 100));
    Arena arena;
    const Buffer a = pool.arenaAlloc(arena, 50).value();
    const auto empty_before = metrics::metrics.alloc_buffer_empty.load();
    // The single pooled buffer is lent out, so a 60-byte request gets a fresh arena buffer and
    // alloc_buffer_empty grows by 60.
    const Buffer fresh = pool.arenaAlloc(arena, 60).value();
    EXPECT_EQ(fresh.type, Type::arena);
    EXPECT_EQ(fresh.data.size(), 60u);
    EXPECT_EQ(metrics::metrics.alloc_buffer_empty.load() - empty_before, 60u);
    EXPECT_EQ(pool.available(), 0u);
    pool.release(a);

    Pool none;
    ASSERT_TRUE(none.init(std::pmr::new_delete_resource(), 0, 100));
    EXPECT_EQ(none.arenaAlloc(arena, 100).value().type, Type::arena);
    // A pool with no buffers counts every request as empty: 60 + 100 = 160 since empty_before.
    EXPECT_EQ(metrics::metrics.alloc_buffer_empty.load() - empty_before, 160u);
}

TEST(BufferPool, LastInFirstOut) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 2, 64));
    Arena arena;
    const Buffer a = pool.arenaAlloc(arena, 1).value();
    const Buffer b = pool.arenaAlloc(arena, 1).value();
    pool.release(b);
    pool.release(a);
    // b was released first and a last, so a comes out first, then b, as from a stack.
    EXPECT_EQ(pool.arenaAlloc(arena, 1).value().data.data(), a.data.data());
    EXPECT_EQ(pool.arenaAlloc(arena, 1).value().data.data(), b.data.data());
    pool.release(a);
    pool.release(b);
}

TEST(BufferPool, DynamicIsFreedWithThePoolsAllocator) {
    LimitedResource mem(100);
    Pool pool;
    ASSERT_TRUE(pool.init(&mem, 1, 16));
    // init itself holds blocks from mem, so this baseline lets the dynamic buffer's own block be
    // told apart.
    const std::size_t live = mem.live;
    const Buffer d = pool.allocType(mem, Type::dynamic, 32).value();
    EXPECT_EQ(d.type, Type::dynamic);
    EXPECT_EQ(mem.live, live + 1);
    // release gives the dynamic block back to the pool's resource, here the same mem it came from.
    pool.release(d);
    EXPECT_EQ(mem.live, live);
    // deinit returns every block init took, leaving none live.
    pool.deinit();
    EXPECT_EQ(mem.live, 0u);
}

// Whether every page of `data` is mapped in this process.
bool isMapped(std::span<char> data) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Round down to the page start, since mincore needs a page-aligned address.
    const auto start = reinterpret_cast<std::uintptr_t>(data.data()) & ~(page - 1);
    // One entry per page plus one, for a range that starts mid-page: 4096 bytes from offset 100
    // with 4096-byte pages give (4096+4095)/4096 + 1 = 2 entries.
    std::vector<unsigned char> residency((data.size() + page - 1) / page + 1);
    errno = 0;
    const int rc = ::mincore(reinterpret_cast<void*>(start), data.size(), residency.data());
    // ENOMEM means part of the range is unmapped, an answer the caller may be looking for; any
    // other error fails the test.
    EXPECT_TRUE(rc == 0 || errno == ENOMEM) << errno;
    return rc == 0;
}

TEST(BufferPool, LargeFreshBuffersAreMappedAndGivenBackToTheSystem) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 1, 1024));
    Arena arena;
    // Below the threshold a fresh buffer still comes from the arena.
    const Buffer below = pool.arenaAlloc(arena, Pool::kMapThreshold - 1).value();
    EXPECT_EQ(below.type, Type::arena);
    // Taken after the below-threshold buffer, so any arena growth it caused is excluded.
    const std::size_t arena_before = arena.capacity();

    const auto large_before = metrics::metrics.alloc_buffer_large.load();
    // 1 MiB far exceeds the 1024-byte pooled size, so it is fresh, counted as large, and expected
    // to be mapped.
    const Buffer big = pool.arenaAlloc(arena, 1 << 20).value();
    EXPECT_EQ(big.type, Type::mapped);
    EXPECT_EQ(big.data.size(), std::size_t{1} << 20);
    EXPECT_EQ(metrics::metrics.alloc_buffer_large.load() - large_before, std::size_t{1} << 20);
    EXPECT_EQ(arena.capacity(), arena_before);  // not the arena's memory
    big.data.back() = 'x';
    ASSERT_TRUE(isMapped(big.data));
    pool.release(big);
    EXPECT_FALSE(isMapped(big.data));  // back with the system at once

    pool.release(below);
}

TEST(BufferPool, EmptyPoolMapsLargeFreshBuffersToo) {
    // Buffers as large as the threshold: a request that size fits the pool,
    // so a fresh buffer comes only because none is free.
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 1, Pool::kMapThreshold));
    Arena arena;
    // Takes the only pooled buffer, so the next request of the same size must be fresh.
    const Buffer lent = pool.arenaAlloc(arena, Pool::kMapThreshold).value();
    EXPECT_EQ(lent.type, Type::pooled);

    const auto empty_before = metrics::metrics.alloc_buffer_empty.load();
    const auto large_before = metrics::metrics.alloc_buffer_large.load();
    const std::size_t arena_before = arena.capacity();
    const Buffer fresh = pool.arenaAlloc(arena, Pool::kMapThreshold).value();
    EXPECT_EQ(fresh.type, Type::mapped);
    EXPECT_EQ(metrics::metrics.alloc_buffer_empty.load() - empty_before, Pool::kMapThreshold);
    // The request fits the pooled size, so it is counted as empty only, not also as large.
    EXPECT_EQ(metrics::metrics.alloc_buffer_large.load(), large_before);
    EXPECT_EQ(arena.capacity(), arena_before);
    fresh.data.back() = 'x';
    ASSERT_TRUE(isMapped(fresh.data));
    pool.release(fresh);
    EXPECT_FALSE(isMapped(fresh.data));
    pool.release(lent);
    EXPECT_EQ(pool.available(), 1u);
}

TEST(BufferPool, InitFailureFreesEverythingTaken) {
    for (int budget = 0; budget < 4; ++budget) {
        SCOPED_TRACE(budget);
        LimitedResource mem(budget);  // slots + 3 buffers need 4 allocations
        Pool pool;
        // Each budget below 4 runs out partway through init; whatever was allocated before the
        // failure must still be freed.
        EXPECT_EQ(pool.init(&mem, 3, 128).error(), Error::OutOfMemory);
        EXPECT_EQ(mem.live, 0u);
    }
    // Exactly four allocations are enough.
    LimitedResource mem(4);
    Pool pool;
    EXPECT_TRUE(pool.init(&mem, 3, 128));
}

TEST(BufferPool, FreshAllocationFailureIsReported) {
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 0, 16));
    LimitedResource none(0);
    Arena arena(&none);
    // With no pooled buffers, the 8-byte request needs a fresh one, and an arena over a resource
    // that grants nothing cannot make it.
    EXPECT_EQ(pool.arenaAlloc(arena, 8).error(), Error::OutOfMemory);
    // From a resource that is not an arena, too.
    EXPECT_EQ(pool.allocType(none, Type::dynamic, 8).error(), Error::OutOfMemory);
    // Neither failed attempt left a block behind.
    EXPECT_EQ(none.live, 0u);
}

TEST(BufferPool, TwoThreadsNeverShareOrLoseABuffer) {
    constexpr std::size_t kCount = 4;
    Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), kCount, 32));
    // One counter per pooled buffer, 1 while some thread holds it.
    std::atomic<int> owners[kCount] = {};
    std::vector<char*> bases;
    {
        Arena arena;
        std::vector<Buffer> all;
        for (std::size_t i = 0; i < kCount; ++i) {
            all.push_back(pool.arenaAlloc(arena, 1).value());
            bases.push_back(all.back().data.data());
        }
        for (const auto& b : all) {
            pool.release(b);
        }
    }
    // If both threads ever held the same pooled buffer, one fetch_add would return 1 and fail.
    auto work = [&] {
        Arena arena;
        for (int i = 0; i < 20000; ++i) {
            const Buffer b = pool.arenaAlloc(arena, 8).value();
            // Only pooled buffers have a slot in owners; fresh ones are skipped.
            if (b.type == Type::pooled) {
                const auto idx = std::find(bases.begin(), bases.end(), b.data.data()) - bases.begin();
                ASSERT_LT(static_cast<std::size_t>(idx), kCount);
                EXPECT_EQ(owners[idx].fetch_add(1), 0);
                owners[idx].fetch_sub(1);
            }
            pool.release(b);
            // Emptying the arena every 256 rounds keeps fresh buffers, which release does not
            // free, from growing it without bound.
            if (i % 256 == 0) {
                arena.reset(0);
            }
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(pool.available(), kCount);
    std::set<char*> seen;
    Arena arena;
    for (std::size_t i = 0; i < kCount; ++i) {
        seen.insert(pool.arenaAlloc(arena, 1).value().data.data());
    }
    // The same four addresses come back, so none was lost or replaced.
    EXPECT_EQ(seen, std::set<char*>(bases.begin(), bases.end()));
    for (char* p : seen) {
        // Rebuilt with the 32-byte pooled size so each buffer can be handed back.
        pool.release(Buffer{{p, 32}, Type::pooled});
    }
}

}  // namespace
}  // namespace tarvik::buffer
