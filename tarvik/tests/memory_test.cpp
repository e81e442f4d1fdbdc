#include <tarvik/memory.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>
#include <new>

#include <tarvik/arena.hpp>
#include <tarvik/testing/memory.hpp>

namespace tarvik::memory {
namespace {

TEST(Memory, ThrowingResourceFailureIsOutOfMemory) {
    testing::LimitedResource upstream(1);
    auto p = tryAllocate(upstream, 64, 8);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*p) % 8, 0u);
    EXPECT_EQ(tryAllocate(upstream, 64, 8).error(), Error::OutOfMemory);
    upstream.deallocate(*p, 64, 8);
    EXPECT_EQ(upstream.live, 0u);
}

TEST(Memory, ArraySizeOverflowIsOutOfMemoryWithoutAsking) {
    testing::LimitedResource upstream;
    EXPECT_EQ(allocArray<std::uint64_t>(upstream, SIZE_MAX / 4).error(), Error::OutOfMemory);
    EXPECT_EQ(upstream.live, 0u);
    auto a = allocArray<std::uint64_t>(upstream, 4);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*a) % alignof(std::uint64_t), 0u);
    upstream.deallocate(*a, 4 * sizeof(std::uint64_t), alignof(std::uint64_t));
}

TEST(Memory, NonThrowingResourcesMeetThePmrContract) {
    // Through the std::pmr interface, an arena that cannot grow throws.
    testing::LimitedResource upstream(0);
    Arena arena(&upstream);
    std::pmr::memory_resource& resource = arena;
    EXPECT_THROW((void)resource.allocate(16, 8), std::bad_alloc);
    EXPECT_EQ(tryAllocate(resource, 16, 8).error(), Error::OutOfMemory);
    EXPECT_EQ(throwIfNull(&upstream), &upstream);
}

}  // namespace
}  // namespace tarvik::memory
