/*
 * Tests the key/value table and Params. Both are sized once by init from a memory resource and
 * then filled without growing. Adds past capacity are dropped silently, lookups are case-sensitive
 * and return the first match, and reset empties a table for reuse. The strHash outputs are pinned,
 * so any change to the hash shows up here.
 */
#include <tarvik/arena.hpp>
#include <tarvik/key_value.hpp>
#include <tarvik/params.hpp>

#include <gtest/gtest.h>

#include <array>

namespace tarvik {
namespace {

using key_value::KeyValue;

TEST(KeyValue, HashValues) {
    // Exact outputs are pinned. The empty key hashes to 0, and the last two lines show that letter
    // case changes the hash.
    EXPECT_EQ(key_value::strHash(""), 0);
    EXPECT_EQ(key_value::strHash("a"), 252);
    EXPECT_EQ(key_value::strHash("ab"), 230);
    EXPECT_EQ(key_value::strHash("host"), 45);
    EXPECT_EQ(key_value::strHash("connection"), 163);
    EXPECT_EQ(key_value::strHash("content-length"), 255);
    EXPECT_EQ(key_value::strHash("Content-Length"), 63);
}

TEST(KeyValue, AddGetInOrderFirstWinsCaseSensitive) {
    Arena arena;
    auto kv = KeyValue::init(arena, 3).value();
    kv.add("host", "a");
    // A duplicate key still takes its own slot (values[1] is "b"), but get returns the first
    // match.
    kv.add("host", "b");
    // The empty key is a valid key. Its hash, 0, sits in slot 2.
    kv.add("", "empty");
    kv.add("x", "dropped");  // full: ignored
    EXPECT_EQ(kv.len, 3u);
    EXPECT_EQ(kv.get("host"), "a");
    EXPECT_FALSE(kv.get("Host"));
    EXPECT_EQ(kv.get(""), "empty");
    EXPECT_EQ(kv.hashes[2], 0);
    EXPECT_FALSE(kv.has("x"));
    EXPECT_EQ(kv.values[1], "b");

    // After reset the length is zero, and new entries start again at slot 0.
    kv.reset();
    EXPECT_FALSE(kv.has("host"));
    kv.add("k", "v");
    EXPECT_EQ(kv.keys[0], "k");
    EXPECT_EQ(kv.get("k"), "v");
}

TEST(KeyValue, HashCollisionComparesWholeKey) {
    // Find two distinct names with the same one-byte hash.
    std::string a = "a", b;
    // Searches "k0", "k1", … for a name whose hash equals that of "a".
    for (int i = 0; i < 100000 && b.empty(); ++i) {
        std::string candidate = "k" + std::to_string(i);
        if (key_value::strHash(candidate) == key_value::strHash(a)) {
            b = candidate;
        }
    }
    ASSERT_FALSE(b.empty());
    Arena arena;
    auto kv = KeyValue::init(arena, 4).value();
    // Adding b first means a lookup of a meets a slot with an equal hash but a different key. It
    // must then compare whole keys to go on.
    kv.add(b, "second");
    kv.add(a, "first");
    EXPECT_EQ(kv.get(a), "first");
    EXPECT_EQ(kv.get(b), "second");
}

TEST(KeyValue, CapacityZeroIgnoresEverything) {
    Arena arena;
    auto kv = KeyValue::init(arena, 0).value();
    // With capacity 0, every add is dropped.
    kv.add("a", "b");
    EXPECT_EQ(kv.len, 0u);
    EXPECT_FALSE(kv.get("a"));
    auto mf = key_value::MultiFormKeyValue::init(arena, 2).value();
    EXPECT_EQ(mf.capacity(), 2u);
    // Entries of a fresh MultiFormKeyValue start with no filename.
    EXPECT_FALSE(mf.values[0].filename);
}

TEST(KeyValue, InitFailsWithoutMemory) {
    std::array<std::byte, 64> mem;
    // 64 bytes backed by null_memory_resource cannot hold 1000 entries, so init returns
    // OutOfMemory instead of throwing.
    std::pmr::monotonic_buffer_resource tiny(mem.data(), mem.size(), std::pmr::null_memory_resource());
    EXPECT_EQ(KeyValue::init(tiny, 1000).error(), Error::OutOfMemory);
    EXPECT_EQ(params::Params::init(tiny, 1000).error(), Error::OutOfMemory);
}

TEST(Params, ValuesThenNamesAtCapacity) {
    Arena arena;
    auto p = params::Params::init(arena, 2).value();
    p.addValue("1");
    p.addValue("2");
    p.addValue("3");  // full: ignored
    EXPECT_EQ(p.len, 2u);
    EXPECT_EQ(p.values[1], "2");
    const std::array<std::string_view, 3> names = {"a", "b", "c"};
    // Names attach to the values already held, by position. "c" has no value, so it is ignored and
    // len stays 2.
    p.addNames(names);
    EXPECT_EQ(p.len, 2u);
    EXPECT_EQ(p.get("b"), "2");
    EXPECT_FALSE(p.get("c"));
    p.reset();
    EXPECT_EQ(p.len, 0u);
    EXPECT_FALSE(p.get("a"));
}

}  // namespace
}  // namespace tarvik
