/*
 * Runs ConcurrentList from four threads, each inserting and removing only its own 64 nodes for 20
 * rounds, so links and unlinks from different threads meet at shared neighbours. Each thread ends
 * by inserting all its nodes again, so the list must finally hold exactly 4 × 64 = 256 entries.
 */
#include <tarvik/worker/concurrent_list.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/conn_nodes.hpp"

namespace tarvik::worker {
namespace {

using testing::Nodes;
using testing::walk;

TEST(ConcurrentList, ThreadsInsertAndRemoveTheirOwnNodes) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 64;
    Nodes n(kThreads * kPerThread);
    ConcurrentList list;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kPerThread; ++i) {
                    list.insert(n[t * kPerThread + i]);
                }
                // Removing the even nodes first, then the odd ones, unlinks nodes both beside live
                // neighbours and beside nodes already taken out.
                for (int i = 0; i < kPerThread; i += 2) {
                    list.remove(n[t * kPerThread + i]);
                }
                for (int i = 1; i < kPerThread; i += 2) {
                    list.remove(n[t * kPerThread + i]);
                }
            }
            for (int i = 0; i < kPerThread; ++i) {
                list.insert(n[t * kPerThread + i]);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // walk reads inner directly, so mut is held while counting.
    std::scoped_lock lock(list.mut);
    EXPECT_EQ(walk(list.inner).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tarvik::worker
