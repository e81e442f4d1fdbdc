/*
 * Tests Arena both through its own calls and as a std::pmr memory resource. The cases are aligned
 * allocation, reuse of the first block after reset, and Error::OutOfMemory when the upstream
 * resource refuses a block.
 */
#include <tarvik/arena.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <vector>

#include <tarvik/testing/memory.hpp>

namespace tarvik {
namespace {

TEST(Arena, AllocatesAlignedAndRetainsOnReset) {
    Arena arena;
    auto* a = static_cast<char*>(arena.tryAllocate(3, 1));
    auto* b = arena.tryAllocate(8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
    void* big = arena.tryAllocate(100000, 16);
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xab, 100000);
    EXPECT_GE(arena.capacity(), 100000u);

    // The test expects reset(8192) to keep capacity between 1 and 8192 bytes, so the 100000-byte
    // block must go while a smaller one stays.
    arena.reset(8192);
    EXPECT_LE(arena.capacity(), 8192u);
    EXPECT_GT(arena.capacity(), 0u);  // the first 4 KiB block stays
    EXPECT_EQ(arena.tryAllocate(3, 1), a);  // reused from the start

    arena.reset(0);
    EXPECT_EQ(arena.capacity(), 0u);
}

TEST(Arena, WorksAsMemoryResource) {
    Arena arena;
    std::pmr::vector<int> v(&arena);
    for (int i = 0; i < 10000; ++i) {
        v.push_back(i);
    }
    EXPECT_EQ(v[9999], 9999);
}


TEST(Arena, UpstreamFailureIsOutOfMemory) {
    testing::LimitedResource upstream(1);  // the first block only
    Arena arena(&upstream);
    EXPECT_NE(arena.tryAllocate(1000), nullptr);
    // 1 MiB needs a second upstream block, which LimitedResource(1) refuses; tryAllocate reports
    // nullptr and allocArray reports the same as an error.
    EXPECT_EQ(arena.tryAllocate(1 << 20), nullptr);
    auto r = arena.allocArray<std::uint64_t>(1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace tarvik
