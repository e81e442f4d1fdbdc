#pragma once

// Worker list entries over one idle HTTP record, for the tests of the worker's
// lists.

#include <gtest/gtest.h>

#include <memory>
#include <memory_resource>
#include <vector>

#include <tarvik/worker/http_conn.hpp>
#include <tarvik/worker/list.hpp>

#include "list_walk.hpp"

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

}  // namespace tarvik::testing
