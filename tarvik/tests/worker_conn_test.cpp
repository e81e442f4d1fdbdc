#include <tarvik/worker/conn.hpp>

#include <gtest/gtest.h>

#include <memory_resource>

#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {
namespace {

// A successful acquireProcessing holds the claim until releaseProcessing; a second claim in
// between fails, and after the release one succeeds again.
TEST(Conn, ProcessingClaim) {
    HTTPConn record(std::pmr::new_delete_resource());
    Conn node(record, 1);
    EXPECT_TRUE(node.acquireProcessing());
    EXPECT_FALSE(node.acquireProcessing());
    node.releaseProcessing();
    EXPECT_TRUE(node.acquireProcessing());
}

}  // namespace
}  // namespace tarvik::worker
