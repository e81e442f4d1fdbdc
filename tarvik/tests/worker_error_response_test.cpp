/*
 * Checks that requestError answers each Error with its fixed HTTP response on the connection's
 * socket, bumps the matching metrics counter, and logs only internal errors. It also checks that
 * writeError never blocks and reports a full buffer or a gone peer as an error. Each row runs on a
 * fresh nonblocking socket pair, and the peer end is drained after the call.
 */
#include <tarvik/worker/error_response.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvik/metrics.hpp>
#include <tarvik/testing/log.hpp>
#include <tarvik/testing/socket_pair.hpp>
#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {
namespace {

// Fixing the response constants' lengths at compile time makes any edit to one of them fail the
// build here first.
static_assert(kResponseHeaderTooBig.size() == 81);
static_assert(kResponseBodyTooBig.size() == 79);
static_assert(kResponseInvalidRequest.size() == 71);
static_assert(kResponseInternalError.size() == 77);

using testing::SocketPair;
constexpr int kNonBlocking = SOCK_NONBLOCK | SOCK_CLOEXEC;

// Everything readable on a non-blocking socket right now.
std::string drain(int fd) {
    // Stops at the first read that returns zero or fails; with nothing left a nonblocking socket
    // gives EAGAIN, so this never waits.
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Snapshots the process-wide counters. Tests compare two snapshots because earlier tests may
// already have moved the totals.
struct Counters {
    std::uint64_t invalid_request = metrics::metrics.invalid_request.load();
    std::uint64_t body_too_big = metrics::metrics.body_too_big.load();
    std::uint64_t internal_error = metrics::metrics.internal_error.load();
    std::uint64_t header_too_big = metrics::metrics.header_too_big.load();
};

struct Row {
    Error err;
    std::string_view wire;  // what the peer receives
    std::uint64_t invalid_request, body_too_big, internal_error;
    bool logged;
};

// Parse errors get a 400 and count as invalid_request, and a header that is too big also counts
// there under its own 431. A body that is too big gets a 413 and its own counter. Connection
// errors send and count nothing. Every remaining error gets a 500, counts as internal_error and is
// logged once.
TEST(ErrorResponse, EveryErrorGetsItsResponseAndCounter) {
    const std::vector<Row> rows = {
        {Error::HeaderTooBig,
         "HTTP/1.1 431 \r\nConnection: Close\r\nContent-Length: 25\r\n\r\nRequest header is too big", 1, 0, 0, false},
        {Error::BodyTooBig, "HTTP/1.1 413 \r\nConnection: Close\r\nContent-Length: 23\r\n\r\nRequest body is too big",
         0, 1, 0, false},
        {Error::UnknownMethod, kResponseInvalidRequest, 1, 0, 0, false},
        {Error::InvalidRequestTarget, kResponseInvalidRequest, 1, 0, 0, false},
        {Error::UnknownProtocol, kResponseInvalidRequest, 1, 0, 0, false},
        {Error::UnsupportedProtocol, kResponseInvalidRequest, 1, 0, 0, false},
        {Error::InvalidHeaderLine, kResponseInvalidRequest, 1, 0, 0, false},
        {Error::InvalidContentLength,
         "HTTP/1.1 400 \r\nConnection: Close\r\nContent-Length: 15\r\n\r\nInvalid Request", 1, 0, 0, false},
        {Error::BrokenPipe, "", 0, 0, 0, false},
        {Error::ConnectionClosed, "", 0, 0, 0, false},
        {Error::ConnectionResetByPeer, "", 0, 0, 0, false},
        {Error::EndOfStream, "", 0, 0, 0, false},
        {Error::WriteFailed, "", 0, 0, 0, false},  // half an interim line went out
        {Error::OutOfMemory,
         "HTTP/1.1 500 \r\nConnection: Close\r\nContent-Length: 21\r\n\r\nInternal Server Error", 0, 0, 1, true},
        {Error::Unexpected, kResponseInternalError, 0, 0, 1, true},
        {Error::TooLarge, kResponseInternalError, 0, 0, 1, true},
        {Error::WouldBlock, kResponseInternalError, 0, 0, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(errorName(row.err));
        SocketPair pair(kNonBlocking);
        HTTPConn conn(std::pmr::new_delete_resource());
        conn.stream = pair.ours.get();
        Counters before;
        {
            // The exact line the logger must print; it is built for every row but only expected
            // when logged is set.
            std::string line = "[tarvik] (err): server error: " + std::string(errorName(row.err)) + "\n";
            std::optional<testing::ExpectLog> expect;
            if (row.logged) {
                expect.emplace(line, 1);
            }
            // requestError succeeds even when nothing goes out, as for the rows with an empty
            // wire.
            ASSERT_TRUE(requestError(conn, row.err).has_value());
            if (expect) {
                EXPECT_EQ(expect->count(), 1u);
            }
        }
        Counters after;
        EXPECT_EQ(drain(pair.peer.get()), row.wire);
        EXPECT_EQ(after.invalid_request - before.invalid_request, row.invalid_request);
        EXPECT_EQ(after.body_too_big - before.body_too_big, row.body_too_big);
        EXPECT_EQ(after.internal_error - before.internal_error, row.internal_error);
        // The parser counts header_too_big itself; answering does not.
        EXPECT_EQ(after.header_too_big, before.header_too_big);
    }
}

// Sending until send fails leaves no room, so writeError must return WouldBlock rather than wait.
// MSG_NOSIGNAL keeps the fill loop from raising SIGPIPE.
TEST(ErrorResponse, FullSendBufferDropsTheResponseWithoutBlocking) {
    SocketPair pair(kNonBlocking);
    const std::string chunk(4096, 'x');
    while (::send(pair.ours.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    auto res = writeError(pair.ours.get(), kResponseInvalidRequest);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), Error::WouldBlock);
}

TEST(ErrorResponse, GonePeerIsAWriteError) {
    SocketPair pair(kNonBlocking);
    // Closing the peer first makes the response write fail with BrokenPipe.
    pair.peer.reset();
    auto res = writeError(pair.ours.get(), kResponseBodyTooBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), Error::BrokenPipe);
}

}  // namespace
}  // namespace tarvik::worker
