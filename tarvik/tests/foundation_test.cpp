// The ground every component stands on: error names, the log line format,
// the memory resources and the thread wrapper.
#include <tarvik/arena.hpp>
#include <tarvik/error.hpp>
#include <tarvik/fd.hpp>
#include <tarvik/log.hpp>
#include <tarvik/object_pool.hpp>
#include <tarvik/process.hpp>
#include <tarvik/assert.hpp>
#include <tarvik/thread.hpp>
#include <tarvik/testing/log.hpp>
#include <tarvik/testing/memory.hpp>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// Zero and negatives fail, so TRY in doubled has an error to pass on.
Result<int> parsePositive(int v) {
    if (v <= 0) {
        return fail(Error::InvalidArgument);
    }
    return v;
}

Result<int> doubled(int v) {
    int x = TRY(parsePositive(v));
    return 2 * x;
}

TEST(Error, TryPropagates) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error(), Error::InvalidArgument);
}


// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    // Writes to descriptor 2 go into the pipe's write end, and the old stderr is kept in saved_
    // for finish.
    StderrCapture() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    // The pipe's write end and its copy on descriptor 2, replaced here by dup2, must both be
    // closed before read can see end of file and end the loop.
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
    // pipe fills fds_[0] with the read end and fds_[1] with the write end.
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(Log, LineFormatAndThreshold) {
    testing::ExpectLog expect("Cannot stop server");
    StderrCapture capture;
    log::err<log::Scope::tarvik>("Cannot stop server, .listen() was never called");
    log::warn("plain {}", 42);
    log::warn<log::Scope::websocket>("{}", Error::Closed);
    // info and debug fall below the threshold and print nothing, so only three lines are expected.
    log::info("dropped");
    log::debug("dropped");
    // Each line has the form [scope] (level): message, and default is the scope when none is
    // given.
    EXPECT_EQ(capture.finish(),
              "[tarvik] (err): Cannot stop server, .listen() was never called\n"
              "[default] (warn): plain 42\n"
              "[websocket] (warn): error.Closed\n");
}

// Four threads each write 50 long lines, and every line must come out whole, 200 in total.
TEST(Log, LinesOfManyThreadsNeverInterleave) {
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // The 200-character tail makes a line broken up by another thread's output show as
                // a line that does not end in the run of x.
                log::warn("thread {} line {} {}", t, i, std::string(200, 'x'));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::string out = capture.finish();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        std::size_t end = out.find('\n', pos);
        // Every line, the last one included, must end with a newline.
        ASSERT_NE(end, std::string::npos);
        std::string_view line(out.data() + pos, end - pos);
        EXPECT_TRUE(line.starts_with("[default] (warn): thread ")) << line;
        EXPECT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 200u);
}

TEST(Process, BrokenPipeIsAnErrorNotADeath) {
    // The test main ignores SIGPIPE already: start from the default action,
    // so what is checked is init's own doing.
    ::signal(SIGPIPE, SIG_DFL);
    // init must install a SIGPIPE disposition other than the default, which would end the process
    // on a write to a closed socket.
    process::init();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(::write(fds[0], "x", 1), -1);  // no MSG_NOSIGNAL: SIGPIPE is raised and ignored
    // Because SIGPIPE does not end the process, write returns -1 with EPIPE, which maps to
    // BrokenPipe.
    EXPECT_EQ(errnoToError(errno), Error::BrokenPipe);
    ::close(fds[0]);
}

#if !defined(__SANITIZE_THREAD__)
// EXPECT_DEATH runs the block in a child process, whose output must name the signal and a hex
// fault address.
TEST(ProcessDeathTest, FaultPrintsSignalAddressAndAborts) {
    // SIGILL: the sanitizers leave it to the program's own handler.
    EXPECT_DEATH(
        {
            process::init();
            ::raise(SIGILL);
        },
        "Illegal instruction at address 0x");
}

// panic prints its message after a panic: prefix and then the process dies.
TEST(ProcessDeathTest, PanicPrintsMessage) { EXPECT_DEATH(panic("failed to create route"), "panic: failed to create route"); }
#endif

TEST(Arena, AllocatesAlignedAndRetainsOnReset) {
    Arena arena;
    auto* a = static_cast<char*>(arena.tryAllocate(3, 1));
    auto* b = arena.tryAllocate(8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The 3-byte block leaves the cursor unaligned, so b landing on a multiple of 8 shows that
    // tryAllocate pads to the requested alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
    // Capacity has to grow to hold at least these 100000 bytes.
    void* big = arena.tryAllocate(100000, 16);
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xab, 100000);
    EXPECT_GE(arena.capacity(), 100000u);

    // reset keeps at most 8192 bytes of capacity, so the block holding the 100000 bytes is let go.
    arena.reset(8192);
    EXPECT_LE(arena.capacity(), 8192u);
    EXPECT_GT(arena.capacity(), 0u);  // the first 4 KiB block stays
    EXPECT_EQ(arena.tryAllocate(3, 1), a);  // reused from the start

    // A limit of 0 releases every block.
    arena.reset(0);
    EXPECT_EQ(arena.capacity(), 0u);
}

TEST(Arena, WorksAsMemoryResource) {
    Arena arena;
    // The arena is used through the std::pmr interface, as the memory of a vector that grows many
    // times.
    std::pmr::vector<int> v(&arena);
    for (int i = 0; i < 10000; ++i) {
        v.push_back(i);
    }
    EXPECT_EQ(v[9999], 9999);
}


TEST(Arena, UpstreamFailureIsOutOfMemory) {
    // The upstream lets a single allocation through, so the arena gets its first block and nothing
    // more.
    testing::LimitedResource upstream(1);  // the first block only
    Arena arena(&upstream);
    EXPECT_NE(arena.tryAllocate(1000), nullptr);
    // A 1 MiB request needs a new block from upstream, which refuses, so tryAllocate returns null.
    EXPECT_EQ(arena.tryAllocate(1 << 20), nullptr);
    // allocArray reports the same failure as a Result holding OutOfMemory instead of a null
    // pointer.
    auto r = arena.allocArray<std::uint64_t>(1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
}

TEST(FixedBufferResource, OwnsAndExhausts) {
    alignas(16) std::byte buf[64];
    FixedBufferResource fixed(buf, sizeof(buf));
    void* p = fixed.tryAllocate(40, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fixed.owns(p));
    EXPECT_EQ(fixed.tryAllocate(40, 8), nullptr);
    int outside = 0;
    EXPECT_FALSE(fixed.owns(&outside));
    fixed.reset();
    EXPECT_EQ(fixed.tryAllocate(40, 8), p);
}

TEST(ObjectPool, StableAddressesAndFieldsKeptUntilReuse) {
    struct Rec {
        int value;
        char pad[60];
    };
    // Records come in blocks of 4, so 10 takes need three blocks and total reports 12.
    ObjectPool<Rec> pool(std::pmr::new_delete_resource(), 4);
    std::vector<Rec*> taken;
    for (int i = 0; i < 10; ++i) {
        Rec* r = pool.take().value();
        r->value = i;
        taken.push_back(r);
    }
    EXPECT_EQ(pool.total(), 12u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(taken[static_cast<std::size_t>(i)]->value, i);  // growth moved nothing
    }
    // give puts the record back without clearing it, and the next take hands that same record out
    // again.
    pool.give(taken[3]);
    EXPECT_EQ(taken[3]->value, 3);  // fields intact after give
    EXPECT_EQ(pool.take().value(), taken[3]);
}

TEST(Thread, RunsWithLargeStackAndJoins) {
    std::atomic<std::size_t> stack_size{0};
    auto t = Thread::spawn([&] {
        pthread_attr_t attr;
        // pthread_getattr_np, a GNU extension, reads the running thread's attributes, including
        // its stack size.
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        stack_size = size;
    });
    ASSERT_TRUE(t);
    t->join();
    // The check is at least kStackSize, since the system may round the size up.
    EXPECT_GE(stack_size.load(), Thread::kStackSize);
}

TEST(UniqueFd, ClosesOnceAndMoves) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both ends are owned by UniqueFd, so each is closed when the test ends.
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
