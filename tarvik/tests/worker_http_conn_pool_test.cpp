/*
 * Checks HTTPConnPool, which keeps a stack of idle HTTPConn records sized from the worker
 * configuration and builds more on demand. acquire pops the most recently released record or
 * builds a new one. release pushes the record back while the stack has room; otherwise it tears
 * the record down but keeps its storage for the next build. A refused allocation comes back as
 * OutOfMemory from either init or acquire.
 */
#include <tarvik/worker/http_conn_pool.hpp>

#include <tarvik/testing/memory.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarvik::worker {
namespace {

// Holds the config, buffer pool and conn pool that init takes together; each test calls init
// itself.
struct PoolFixture {
    explicit PoolFixture(config::Config c = {}) : config(std::move(c)) {}
    config::Config config;
    buffer::Pool buffers;
    HTTPConnPool pool;
};

TEST(HTTPConnPool, IdleStackSizeFollowsTheConfiguration) {
    struct Row {
        const char* name;
        std::optional<std::uint16_t> min_conn, max_conn;
        std::size_t idle;
    };
    // The idle count is min_conn when that is set, else the smaller of 64 and max_conn. So
    // max_conn 1000 gives 64, max_conn 10 gives 10, and min_conn 20 wins over max_conn 10.
    const Row rows[] = {
        {"defaults", std::nullopt, std::nullopt, 64},
        {"max_conn 10", std::nullopt, 10, 10},
        {"max_conn 1000", std::nullopt, 1000, 64},
        {"min_conn 0", 0, std::nullopt, 0},
        {"min_conn above max_conn", 20, 10, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config::Config c;
        c.workers.min_conn = row.min_conn;
        c.workers.max_conn = row.max_conn;
        PoolFixture f(c);
        ASSERT_TRUE(f.pool.init(std::pmr::new_delete_resource(), f.buffers, f.config).has_value());
        EXPECT_EQ(f.pool.capacity(), row.idle);
        EXPECT_EQ(f.pool.available(), row.idle);
    }
}

TEST(HTTPConnPool, ReusesTheLastReleasedRecordFirst) {
    config::Config c;
    c.workers.min_conn = 2;
    PoolFixture f(c);
    ASSERT_TRUE(f.pool.init(std::pmr::new_delete_resource(), f.buffers, f.config).has_value());
    HTTPConn* a = *f.pool.acquire();
    HTTPConn* b = *f.pool.acquire();
    HTTPConn* extra = *f.pool.acquire();  // built on demand: the stack is empty
    EXPECT_EQ(f.pool.available(), 0u);
    // storageTotal is read while all three records are out, so the later check shows that
    // rebuilding extra allocated nothing new.
    const std::size_t storage = f.pool.storageTotal();

    f.pool.release(a);
    f.pool.release(b);
    f.pool.release(extra);  // the stack is full: released, its storage kept
    EXPECT_EQ(f.pool.available(), 2u);
    // b went back last, so it comes out first.
    EXPECT_EQ(*f.pool.acquire(), b);
    EXPECT_EQ(*f.pool.acquire(), a);
    HTTPConn* again = *f.pool.acquire();
    EXPECT_EQ(again, extra);  // the freed storage comes back
    EXPECT_EQ(f.pool.storageTotal(), storage);
    f.pool.release(again);
    f.pool.release(a);
    f.pool.release(b);
}

TEST(HTTPConnPool, WithoutIdleSlotsEveryRecordIsBuiltAndReleased) {
    config::Config c;
    c.workers.min_conn = 0;
    PoolFixture f(c);
    ASSERT_TRUE(f.pool.init(std::pmr::new_delete_resource(), f.buffers, f.config).has_value());
    HTTPConn* a = *f.pool.acquire();
    f.pool.release(a);
    EXPECT_EQ(f.pool.available(), 0u);
    // With no idle slots, release tears a down, yet the next acquire rebuilds it in the same
    // storage.
    EXPECT_EQ(*f.pool.acquire(), a);  // same storage, rebuilt
    f.pool.release(a);
}

TEST(HTTPConnPool, AllocationFailureIsReportedAndRecoverable) {
    testing::LimitedResource flaky;
    config::Config c;
    c.workers.min_conn = 0;
    PoolFixture f(c);
    ASSERT_TRUE(f.pool.init(&flaky, f.buffers, f.config).has_value());
    // With allowed at 0 the resource refuses allocation, so acquire fails. Setting it back to
    // kUnlimited lets the next acquire succeed.
    flaky.allowed = 0;
    auto res = f.pool.acquire();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), Error::OutOfMemory);
    flaky.allowed = testing::LimitedResource::kUnlimited;
    auto ok = f.pool.acquire();
    ASSERT_TRUE(ok.has_value());
    f.pool.release(*ok);

    // A default config wants 64 idle records built up front, so init itself fails once allocation
    // is refused.
    flaky.allowed = 0;
    config::Config c2;
    PoolFixture g(c2);
    auto failed = g.pool.init(&flaky, g.buffers, g.config);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace tarvik::worker
