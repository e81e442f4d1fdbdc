#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <tarvik/intrusive_list.hpp>

namespace tarvik::testing {

// The nodes of `list` from head to tail, checking every back link and the tail.
template <typename Node, bool kCounted>
std::vector<Node*> walk(const IntrusiveList<Node, kCounted>& list) {
    std::vector<Node*> out;
    Node* prev = nullptr;
    for (Node* n = list.head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        out.push_back(n);
    }
    EXPECT_EQ(list.tail, prev);
    return out;
}

}  // namespace tarvik::testing
