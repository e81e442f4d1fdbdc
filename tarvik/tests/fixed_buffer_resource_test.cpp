/*
 * Checks that FixedBufferResource serves only from the caller's buffer, returns null once the rest
 * is too small, tells its own pointers from foreign ones, and starts over after reset.
 */
#include <tarvik/fixed_buffer_resource.hpp>

#include <gtest/gtest.h>

#include <cstddef>

namespace tarvik {
namespace {

TEST(FixedBufferResource, OwnsAndExhausts) {
    alignas(16) std::byte buf[64];
    FixedBufferResource fixed(buf, sizeof(buf));
    void* p = fixed.tryAllocate(40, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fixed.owns(p));
    // 40 of the 64 bytes are used, so a second 40-byte request cannot fit.
    EXPECT_EQ(fixed.tryAllocate(40, 8), nullptr);
    int outside = 0;
    EXPECT_FALSE(fixed.owns(&outside));
    fixed.reset();
    EXPECT_EQ(fixed.tryAllocate(40, 8), p);
}

}  // namespace
}  // namespace tarvik
