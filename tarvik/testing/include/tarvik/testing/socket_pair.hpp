#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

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

    // Everything `peer` has been sent so far, up to what is there now or EOF.
    // For a non-blocking pair; on a blocking one it waits for EOF.
    [[nodiscard]] std::string readPeer() const {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(peer.get(), buf, sizeof buf);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// The bytes sent to `fd` (one end of a pair): with `until_eof` all of them up
// to the writer's close, where the wait only ends a hang and fails the test;
// otherwise what is there now.
inline std::vector<std::byte> receivedBytes(int fd, bool until_eof) {
    constexpr int kEofWaitMs = 30'000;
    std::vector<std::byte> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, until_eof ? kEofWaitMs : 0) <= 0) {
            EXPECT_FALSE(until_eof) << "no EOF";
            return out;
        }
        std::byte buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

}  // namespace tarvik::testing
