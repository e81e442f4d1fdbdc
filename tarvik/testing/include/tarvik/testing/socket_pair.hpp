#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <tarvik/fd.hpp>

namespace tarvik::testing {

// A connected AF_UNIX stream pair: `ours` for the code under test, `peer`
// for the test playing the other end. `flags` are or'ed into the type
// (SOCK_NONBLOCK, SOCK_CLOEXEC). A failed socketpair fails the test.
struct SocketPair {
    UniqueFd ours;
    UniqueFd peer;

    explicit SocketPair(int flags = 0) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
};

}  // namespace tarvik::testing
