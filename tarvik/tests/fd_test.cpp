#include <tarvik/fd.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>

namespace tarvik {
namespace {

TEST(UniqueFd, ClosesOnceAndMoves) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    moved.reset();
    char c = 'x';
    EXPECT_EQ(::send(b.get(), &c, 1, MSG_NOSIGNAL), -1);  // peer closed
}

}  // namespace
}  // namespace tarvik
