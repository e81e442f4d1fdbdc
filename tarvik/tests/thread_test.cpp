#include <tarvik/thread.hpp>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstddef>

namespace tarvik {
namespace {

TEST(Thread, RunsWithLargeStackAndItsOwnSignalStackAndJoins) {
    std::size_t stack_size = 0;
    stack_t alt{};
    const void* library_own = nullptr;
    auto t = Thread::spawn([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);
        ::sigaltstack(nullptr, &alt);
        library_own = process::SignalStack::current();
    });
    ASSERT_TRUE(t);
    t->join();  // orders the thread's writes before the reads below
    EXPECT_GE(stack_size, Thread::kStackSize);
    // The fault handler's stack is the one the library made for the thread,
    // not one a sanitizer's runtime gave every thread.
    EXPECT_NE(library_own, nullptr);
    EXPECT_EQ(alt.ss_sp, library_own);
    EXPECT_EQ(alt.ss_size, process::kSignalStackSize);
    EXPECT_EQ(alt.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(process::SignalStack::current(), nullptr);  // the test thread holds none
}

}  // namespace
}  // namespace tarvik
