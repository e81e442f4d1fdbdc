/*
 * Checks that pooled objects keep their addresses while the pool grows, and that a given-back
 * object keeps its fields until it is taken again.
 */
#include <tarvik/object_pool.hpp>

#include <gtest/gtest.h>

#include <memory_resource>
#include <vector>

namespace tarvik {
namespace {

TEST(ObjectPool, StableAddressesAndFieldsKeptUntilReuse) {
    struct Rec {
        int value;
        char pad[60];
    };
    ObjectPool<Rec> pool(std::pmr::new_delete_resource(), 4);
    std::vector<Rec*> taken;
    for (int i = 0; i < 10; ++i) {
        Rec* r = pool.take().value();
        r->value = i;
        taken.push_back(r);
    }
    // Ten takes with 4 slots per growth step need three steps, so 12 slots.
    EXPECT_EQ(pool.total(), 12u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(taken[static_cast<std::size_t>(i)]->value, i);  // growth moved nothing
    }
    pool.give(taken[3]);
    EXPECT_EQ(taken[3]->value, 3);  // fields intact after give
    // The next take reuses the slot that was just given back.
    EXPECT_EQ(pool.take().value(), taken[3]);
}

}  // namespace
}  // namespace tarvik
