// The per-request allocator: scratch buffer first, request arena second,
// nothing freed piece by piece, resize only in place.
#include <tarvik/fallback_allocator.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace tarvik {
namespace {

class FallbackAllocatorTest : public ::testing::Test {
protected:
    static constexpr std::size_t kScratch = 32768;

    [[nodiscard]] std::byte* scratchEnd() { return scratch_.data() + scratch_.size(); }

    alignas(64) std::array<std::byte, kScratch> scratch_{};
    Arena arena_;
};

TEST_F(FallbackAllocatorTest, ScratchFirstArenaWhenFull) {
    FallbackAllocator alloc(scratch_, arena_);
    std::size_t total = 0;
    for (std::size_t size : {1000, 3000, 6000}) {
        void* p = alloc.tryAllocate(size, 8);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(alloc.inScratch(p));
        total += size;
    }
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(arena_.capacity(), 0u);  // the request arena is untouched

    void* big = alloc.tryAllocate(40000, 16);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(alloc.inScratch(big));
    EXPECT_GE(arena_.capacity(), 40000u);
    std::memset(big, 0x5a, 40000);

    // Later small blocks still come from the scratch buffer while they fit.
    void* small = alloc.tryAllocate(64, 8);
    EXPECT_TRUE(alloc.inScratch(small));
    void* rest = alloc.tryAllocate(kScratch, 1);  // cannot fit any more
    ASSERT_NE(rest, nullptr);
    EXPECT_FALSE(alloc.inScratch(rest));
}

TEST_F(FallbackAllocatorTest, ResizeInPlaceOnly) {
    FallbackAllocator alloc(scratch_, arena_);
    auto* older = static_cast<std::byte*>(alloc.tryAllocate(100, 1));
    auto* recent = static_cast<std::byte*>(alloc.tryAllocate(100, 1));
    ASSERT_EQ(recent, older + 100);

    // The most recent scratch block grows within the buffer, not past its end.
    EXPECT_EQ(alloc.remap(recent, 100, 300), recent);
    const auto room = static_cast<std::size_t>(scratchEnd() - recent);
    EXPECT_TRUE(alloc.resize(recent, 300, room));
    EXPECT_FALSE(alloc.resize(recent, room, room + 1));
    EXPECT_EQ(alloc.remap(recent, room, room + 1), nullptr);
    // Shrinking the most recent block gives the room back.
    EXPECT_TRUE(alloc.resize(recent, room, 200));
    EXPECT_EQ(alloc.tryAllocate(8, 1), recent + 200);

    // An older block shrinks but never grows.
    EXPECT_FALSE(alloc.resize(older, 100, 101));
    EXPECT_EQ(alloc.remap(older, 100, 101), nullptr);
    EXPECT_EQ(alloc.remap(older, 100, 50), older);

    // Arena blocks follow the same rule within the arena's block.
    void* fill = alloc.tryAllocate(static_cast<std::size_t>(scratchEnd() - (recent + 208)), 1);
    ASSERT_TRUE(alloc.inScratch(fill));  // the scratch buffer is full now
    auto* a1 = static_cast<std::byte*>(alloc.tryAllocate(40000, 1));
    auto* a2 = static_cast<std::byte*>(alloc.tryAllocate(100, 1));
    ASSERT_FALSE(alloc.inScratch(a1));
    ASSERT_FALSE(alloc.inScratch(a2));
    EXPECT_FALSE(alloc.resize(a1, 40000, 40001));
    EXPECT_TRUE(alloc.resize(a1, 40000, 10));
    EXPECT_EQ(alloc.remap(a2, 100, 1000), a2);
    std::memset(a2, 1, 1000);
    EXPECT_FALSE(alloc.resize(a2, 1000, std::size_t{1} << 40));
    EXPECT_TRUE(alloc.resize(a2, 1000, 0));
}

TEST_F(FallbackAllocatorTest, FreesNothingAndEachRequestStartsAfresh) {
    void* first = nullptr;
    {
        FallbackAllocator alloc(scratch_, arena_);
        std::pmr::memory_resource& mr = alloc;
        first = mr.allocate(256, 16);
        mr.deallocate(first, 256, 16);
        void* again = mr.allocate(256, 16);
        EXPECT_NE(again, first);  // freeing gave nothing back
        EXPECT_TRUE(alloc.inScratch(again));

        // As the memory of a std::pmr container that grows and moves.
        std::pmr::vector<std::uint64_t> v(&alloc);
        for (std::uint64_t i = 0; i < 10000; ++i) {
            v.push_back(i);
        }
        EXPECT_EQ(v[9999], 9999u);
        EXPECT_GT(arena_.capacity(), 0u);
    }
    arena_.reset(0);
    FallbackAllocator next(scratch_, arena_);
    EXPECT_EQ(next.tryAllocate(256, 16), first);  // the whole scratch buffer again
}

TEST_F(FallbackAllocatorTest, BothSourcesExhausted) {
    Arena empty(std::pmr::null_memory_resource());
    FallbackAllocator alloc(std::span<std::byte>(scratch_).first(128), empty);
    EXPECT_NE(alloc.tryAllocate(100, 8), nullptr);
    EXPECT_EQ(alloc.tryAllocate(100, 8), nullptr);
    std::pmr::memory_resource& mr = alloc;
    EXPECT_THROW((void)mr.allocate(100, 8), std::bad_alloc);  // the std::pmr contract
}

}  // namespace
}  // namespace tarvik
