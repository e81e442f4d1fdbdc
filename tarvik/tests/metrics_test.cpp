/*
 * Tests the global counters. Each carries a fixed text preamble: a "# TYPE <name> counter" line
 * followed by the name and a space, ready for the value. Increments add amounts atomically across
 * threads, and values wrap modulo 2^64. The shared counters are checked by their change over a
 * call, not by their absolute value.
 */
#include <tarvik/metrics.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace tarvik::metrics {
namespace {

TEST(Metrics, PreamblesByteForByte) {
    struct Row {
        // Holds a reference to the counter inside the global `metrics` object.
        const counter::Counter::Impl& c;
        std::string_view name;
    };
    const Row rows[] = {
        {metrics.connections, "tarvik_connections"},
        {metrics.requests, "tarvik_requests"},
        {metrics.timeout_request, "tarvik_timeout_request"},
        {metrics.timeout_keepalive, "tarvik_timeout_keepalive"},
        {metrics.alloc_buffer_empty, "tarvik_alloc_buffer_empty"},
        {metrics.alloc_buffer_large, "tarvik_alloc_buffer_large"},
        {metrics.alloc_unescape, "tarvik_alloc_unescape"},
        {metrics.internal_error, "tarvik_internal_error"},
        {metrics.invalid_request, "tarvik_invalid_request"},
        {metrics.header_too_big, "tarvik_header_too_big"},
        {metrics.body_too_big, "tarvik_body_too_big"},
    };
    for (const auto& row : rows) {
        std::string want = "# TYPE " + std::string(row.name) + " counter\n" + std::string(row.name) + " ";
        EXPECT_EQ(row.c.preamble, want);
    }
    // No code in this test program increments alloc_unescape, so it is still 0.
    EXPECT_EQ(metrics.alloc_unescape.load(), 0u);
}

TEST(Metrics, AddsAmountsAndLosesNothingAcrossThreads) {
    auto before_empty = metrics.alloc_buffer_empty.load();
    // The whole amount is added at once, not 1 per call.
    allocBufferEmpty(65536);
    EXPECT_EQ(metrics.alloc_buffer_empty.load() - before_empty, 65536u);

    auto before = metrics.requests.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                request();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads times 10000 calls is 80000. A lost update would leave the change short.
    EXPECT_EQ(metrics.requests.load() - before, 80000u);
}

TEST(Counter, WrapsAtTwoToTheSixtyFourth) {
    // A stand-alone counter, separate from the global set, so the test can start it from zero.
    counter::Counter::Impl c{counter::kPreamble<"x">};
    c.incrBy(std::numeric_limits<std::uint64_t>::max());
    c.incr();
    // The maximum plus one wraps to 0.
    EXPECT_EQ(c.load(), 0u);
}

}  // namespace
}  // namespace tarvik::metrics
