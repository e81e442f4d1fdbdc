/*
 * Checks that moving a UniqueFd hands over the descriptor and empties the source, and that reset
 * closes it, which shows as a failed send from the peer end of a socket pair.
 */
#include <tarvik/fd.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>

#include <tarvik/testing/socket_pair.hpp>

namespace tarvik {
namespace {

TEST(UniqueFd, ClosesOnceAndMoves) {
    testing::SocketPair pair;
    const int fd = pair.ours.get();
    UniqueFd moved(std::move(pair.ours));
    EXPECT_FALSE(pair.ours.valid());
    EXPECT_EQ(moved.get(), fd);
    moved.reset();
    char c = 'x';
    EXPECT_EQ(::send(pair.peer.get(), &c, 1, MSG_NOSIGNAL), -1);  // peer closed
}

}  // namespace
}  // namespace tarvik
