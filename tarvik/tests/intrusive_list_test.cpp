#include <tarvik/intrusive_list.hpp>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/list_walk.hpp"

namespace tarvik {
namespace {

struct Node {
    Node* next = nullptr;
    Node* prev = nullptr;
};

using testing::walk;

// The same inserts and removes on a plain and on a counted list: head,
// middle and tail removal, re-insertion at the tail, and detaching.
template <typename List>
class IntrusiveListTest : public ::testing::Test {};

using Lists = ::testing::Types<IntrusiveList<Node>, IntrusiveList<Node, true>>;
TYPED_TEST_SUITE(IntrusiveListTest, Lists);

TYPED_TEST(IntrusiveListTest, InsertAndRemoveKeepBothDirections) {
    std::array<Node, 4> n;
    TypeParam list;
    EXPECT_TRUE(list.empty());
    list.insert(n[0]);
    EXPECT_EQ(list.head, &n[0]);
    EXPECT_EQ(list.tail, &n[0]);
    EXPECT_EQ(n[0].next, nullptr);
    EXPECT_EQ(n[0].prev, nullptr);
    list.remove(n[0]);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.tail, nullptr);

    for (Node& node : n) {
        list.insert(node);
    }
    EXPECT_EQ(walk(list), (std::vector<Node*>{&n[0], &n[1], &n[2], &n[3]}));
    list.remove(n[1]);  // middle
    EXPECT_EQ(walk(list), (std::vector<Node*>{&n[0], &n[2], &n[3]}));
    list.remove(n[0]);  // head
    EXPECT_EQ(walk(list), (std::vector<Node*>{&n[2], &n[3]}));
    list.remove(n[3]);  // tail
    EXPECT_EQ(walk(list), (std::vector<Node*>{&n[2]}));
    EXPECT_EQ(n[1].next, nullptr);
    EXPECT_EQ(n[1].prev, nullptr);
    list.insert(n[1]);  // moved to the tail
    EXPECT_EQ(walk(list), (std::vector<Node*>{&n[2], &n[1]}));

    TypeParam detached = list.detach();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(walk(list), std::vector<Node*>{});
    EXPECT_EQ(walk(detached), (std::vector<Node*>{&n[2], &n[1]}));
}

TEST(IntrusiveList, CountFollowsInsertRemoveAndDetach) {
    std::array<Node, 3> n;
    IntrusiveList<Node, true> list;
    EXPECT_EQ(list.len, 0u);
    for (Node& node : n) {
        list.insert(node);
    }
    EXPECT_EQ(list.len, 3u);
    list.remove(n[1]);
    EXPECT_EQ(list.len, 2u);
    IntrusiveList<Node, true> detached = list.detach();
    EXPECT_EQ(list.len, 0u);
    EXPECT_EQ(detached.len, 2u);
    detached.remove(n[0]);
    detached.remove(n[2]);
    EXPECT_EQ(detached.len, 0u);
    EXPECT_TRUE(detached.empty());
}

// The plain list is two pointers: the count costs nothing where it is not kept.
static_assert(sizeof(IntrusiveList<Node>) == 2 * sizeof(Node*));
static_assert(sizeof(IntrusiveList<Node, true>) == 2 * sizeof(Node*) + sizeof(std::size_t));

}  // namespace
}  // namespace tarvik
