#pragma once

// Worker list entries over one idle HTTP record, for the tests of the worker's
// lists.

#include <gtest/gtest.h>

#include <memory>
#include <memory_resource>
#include <vector>

#include <tarvik/worker/http_conn.hpp>
#include <tarvik/worker/list.hpp>

namespace tarvik::testing {

using worker::Conn;
using worker::HTTPConn;
using worker::List;

struct Nodes {
    HTTPConn record{std::pmr::new_delete_resource()};
    std::vector<std::unique_ptr<Conn>> nodes;
    explicit Nodes(int n) {
        for (int i = 0; i < n; ++i) {
            nodes.push_back(std::make_unique<Conn>(record, 1));
        }
    }
    Conn& operator[](int i) { return *nodes[static_cast<std::size_t>(i)]; }
};

// The entries of `list` from head to tail, checking every back link.
inline std::vector<Conn*> walk(const List& list) {
    std::vector<Conn*> out;
    Conn* prev = nullptr;
    for (Conn* c = list.head; c != nullptr; c = c->next) {
        EXPECT_EQ(c->prev, prev);
        prev = c;
        out.push_back(c);
    }
    EXPECT_EQ(list.tail, prev);
    return out;
}

}  // namespace tarvik::testing
