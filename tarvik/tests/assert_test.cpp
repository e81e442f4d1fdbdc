/*
 * Checks that panic ends the process, printing its message after "panic: ", except under the
 * thread sanitizer.
 */
#include <tarvik/assert.hpp>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

#if !defined(__SANITIZE_THREAD__)
TEST(AssertDeathTest, PanicPrintsMessage) { EXPECT_DEATH(panic("failed to create route"), "panic: failed to create route"); }
#endif

}  // namespace
}  // namespace tarvik
