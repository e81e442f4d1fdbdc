/*
 * Tests the logger's line format, its level threshold, and that lines from concurrent threads stay
 * whole. Standard error is redirected into a pipe while each test runs. StderrCapture points
 * descriptor 2 at the pipe when constructed. finish puts the saved descriptor back and then reads,
 * so output only becomes visible once finish is called.
 */
#include <tarvik/log.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tarvik/error.hpp>
#include <tarvik/testing/log.hpp>

namespace tarvik {
namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        EXPECT_EQ(::pipe(fds_), 0);
        // Keeps a copy of the real standard error so finish can restore it.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    // Restores descriptor 2 and closes the write end first, so no writer is left on the pipe and
    // the read loop sees end of file. Nothing is read before this, so all output must fit in the
    // pipe.
    std::string finish() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof(buf))) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds_[0]);
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(Log, LineFormatAndThreshold) {
    testing::ExpectLog expect("Cannot stop server");
    StderrCapture capture;
    // The scope given as a template argument appears in brackets at the start of the line.
    log::err<log::Scope::tarvik>("Cannot stop server, .listen() was never called");
    log::warn("plain {}", 42);
    // An Error value is formatted as "error." followed by its name.
    log::warn<log::Scope::websocket>("{}", Error::Closed);
    // info and debug are below the threshold, so neither line appears in the expected output.
    log::info("dropped");
    log::debug("dropped");
    EXPECT_EQ(capture.finish(),
              "[tarvik] (err): Cannot stop server, .listen() was never called\n"
              "[default] (warn): plain 42\n"
              "[websocket] (warn): error.Closed\n");
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // 4 threads times 50 lines gives 200 lines, each about 230 bytes long.
            for (int i = 0; i < 50; ++i) {
                log::warn("thread {} line {} {}", t, i, std::string(200, 'x'));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::string out = capture.finish();
    std::size_t lines = 0;
    // If writes interleaved, some line would lose its prefix or its run of 200 x's, or the newline
    // count would change.
    for (std::size_t pos = 0; pos < out.size();) {
        std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(out.data() + pos, end - pos);
        EXPECT_TRUE(line.starts_with("[default] (warn): thread ")) << line;
        EXPECT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace tarvik
