/*
 * Checks that Middlewares keeps pointers under string keys in an arena, replaces the value on a
 * repeated key, answers absent keys and a default-built instance with null, and empties on clear.
 */
#include <tarvik/request/middlewares.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvik/arena.hpp>

namespace tarvik::request {
namespace {

TEST(Middlewares, PutGetGrowAndClear) {
    Arena arena;
    Middlewares m(&arena);
    std::vector<std::string> names;
    // Forty keys drive the growth that the test name refers to.
    for (int i = 0; i < 40; ++i) {
        names.push_back("key" + std::to_string(i));
    }
    int values[40];
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(m.put(names[i], &values[i]).has_value());
    }
    // A second put under key3 replaces the value instead of adding one, so the size stays 40.
    ASSERT_TRUE(m.put(names[3], &values[0]).has_value());  // replaces
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(m.get("key3"), &values[0]);
    EXPECT_EQ(m.get("key39"), &values[39]);
    EXPECT_EQ(m.get("nope"), nullptr);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.get("key39"), nullptr);
    Middlewares none;
    EXPECT_EQ(none.get("x"), nullptr);
}

}  // namespace
}  // namespace tarvik::request
