#include <tarvik/process.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <tarvik/error.hpp>
#include <tarvik/testing/signal.hpp>
#include <tarvik/testing/socket_pair.hpp>

namespace tarvik {
namespace {

TEST(Process, BrokenPipeIsAnErrorNotADeath) {
    // The test main ignores SIGPIPE already: start from the default action,
    // so what is checked is init's own doing.
    const testing::ScopedSignalAction pipe(SIGPIPE, SIG_DFL);
    process::init();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    testing::SocketPair pair;
    pair.peer.reset();
    EXPECT_EQ(::write(pair.ours.get(), "x", 1), -1);  // no MSG_NOSIGNAL: SIGPIPE is raised and ignored
    EXPECT_EQ(errnoToError(errno), Error::BrokenPipe);
}

#if !defined(__SANITIZE_THREAD__)
TEST(ProcessDeathTest, FaultPrintsSignalAddressAndAborts) {
    // SIGILL: the sanitizers leave it to the program's own handler.
    EXPECT_DEATH(
        {
            process::init();
            ::raise(SIGILL);
        },
        "Illegal instruction at address 0x");
}
#endif

}  // namespace
}  // namespace tarvik
