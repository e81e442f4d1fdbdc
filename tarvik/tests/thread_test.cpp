#include <tarvik/thread.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace tarvik {
namespace {

TEST(Thread, RunsWithLargeStackAndJoins) {
    std::atomic<std::size_t> stack_size{0};
    auto t = Thread::spawn([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        stack_size = size;
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_GE(stack_size.load(), Thread::kStackSize);
}

}  // namespace
}  // namespace tarvik
