/*
 * Checks that the worker's connection list keeps its head, tail and each node's next and prev
 * links consistent. It covers tail insertion, removal at the head, middle and tail, re-insertion,
 * and detach, which hands the whole chain to a new list and leaves the old one empty.
 */
#include <tarvik/worker/list.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "support/conn_nodes.hpp"

namespace tarvik::worker {
namespace {

using testing::Nodes;
using testing::walk;

TEST(List, InsertAndRemoveKeepBothDirections) {
    Nodes n(4);
    List list;
    EXPECT_TRUE(list.empty());
    list.insert(n[0]);
    EXPECT_EQ(list.head, &n[0]);
    EXPECT_EQ(list.tail, &n[0]);
    EXPECT_EQ(n[0].next, nullptr);
    EXPECT_EQ(n[0].prev, nullptr);
    list.remove(n[0]);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.tail, nullptr);

    // Each insert appends at the tail, so the walk order matches insertion order.
    for (int i = 0; i < 4; ++i) {
        list.insert(n[i]);
    }
    EXPECT_EQ(walk(list), (std::vector<Conn*>{&n[0], &n[1], &n[2], &n[3]}));
    list.remove(n[1]);  // middle
    EXPECT_EQ(walk(list), (std::vector<Conn*>{&n[0], &n[2], &n[3]}));
    list.remove(n[0]);  // head
    EXPECT_EQ(walk(list), (std::vector<Conn*>{&n[2], &n[3]}));
    list.remove(n[3]);  // tail
    EXPECT_EQ(walk(list), (std::vector<Conn*>{&n[2]}));
    // A removed node has both links cleared, so the next insert appends it cleanly instead of
    // splicing in stale neighbours.
    EXPECT_EQ(n[1].next, nullptr);
    EXPECT_EQ(n[1].prev, nullptr);
    list.insert(n[1]);  // moved to the tail
    EXPECT_EQ(walk(list), (std::vector<Conn*>{&n[2], &n[1]}));

    List detached = list.detach();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(walk(detached), (std::vector<Conn*>{&n[2], &n[1]}));
}

}  // namespace
}  // namespace tarvik::worker
