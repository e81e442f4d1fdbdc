/*
 * Tests the error type: each Error renders as error. plus its name, both through errorName and
 * through fmt formatting. It also checks that errno values map to Error codes, EIO giving
 * Unexpected, and that TRY passes a failing Result up unchanged.
 */
#include <tarvik/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvik {
namespace {

TEST(Error, RendersErrorDotName) {
    EXPECT_EQ(errorName(Error::HeaderTooBig), "error.HeaderTooBig");
    EXPECT_EQ(errorName(Error::OutOfMemory), "error.OutOfMemory");
    EXPECT_EQ(fmt::format("server error: {}", Error::BrokenPipe), "server error: error.BrokenPipe");
}

TEST(Error, ErrnoTable) {
    struct Row {
        int errnum;
        Error err;
    };
    for (auto [errnum, err] : {Row{EAGAIN, Error::WouldBlock}, Row{EPIPE, Error::BrokenPipe},
                               Row{ECONNRESET, Error::ConnectionResetByPeer}, Row{EADDRINUSE, Error::AddressInUse},
                               Row{EMFILE, Error::ProcessFdQuotaExceeded}, Row{ENFILE, Error::SystemFdQuotaExceeded},
                               Row{EIO, Error::Unexpected}}) {
        SCOPED_TRACE(errnum);
        EXPECT_EQ(errnoToError(errnum), err);
    }
}

Result<int> parsePositive(int v) {
    // Zero and negatives fail, which gives TRY in doubled an error to pass on.
    if (v <= 0) {
        return fail(Error::InvalidArgument);
    }
    return v;
}

Result<int> doubled(int v) {
    // TRY yields the value on success and otherwise returns the error from doubled at once, so for
    // -1 the multiply never runs.
    int x = TRY(parsePositive(v));
    return 2 * x;
}

TEST(Error, TryPropagates) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace tarvik
