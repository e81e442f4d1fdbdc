// Out of memory at every allocation of a WebSocket worker's construction and
// of one message: whatever fails, nothing leaks and nothing is left
// half-built (ASan and LeakSanitizer watch the rest).
#include <websocket/server/server.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvik/testing/log.hpp>
#include <tarvik/testing/memory.hpp>
#include <tarvik/testing/socket_pair.hpp>

#include "support/frames.hpp"
#include "support/worker_connection.hpp"

namespace tarvik::websocket::server {
namespace {

using tarvik::testing::LimitedResource;
using testing::Bytes;
using testing::bytes;
using testing::frame;
using testing::operator+;

// Every pool present, so construction allocates as much as it can.
Config pooledConfig() {
    Config cfg;
    cfg.max_message_size = 4096;
    cfg.handshake.count = 2;
    cfg.buffers = {.small_size = 64, .small_pool = 2, .large_size = 256, .large_pool = 2};
    cfg.compression = Compression{};
    return cfg;
}

constexpr std::size_t kEnough = 1000;  // more allocations than any case below makes

TEST(OutOfMemory, WorkerConstructionFailsCleanlyAtEveryAllocation) {
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pools" : "no pools");
        const Config cfg = pooled ? pooledConfig() : Config{};
        bool built = false;
        for (std::size_t budget = 0; budget < kEnough && !built; ++budget) {
            SCOPED_TRACE(budget);
            LimitedResource mem(budget);
            WorkerState state;
            Worker worker;
            if (auto res = state.init(&mem, cfg); !res) {
                EXPECT_EQ(res.error(), Error::OutOfMemory);
                EXPECT_EQ(state.handshake_pool, nullptr);
                EXPECT_EQ(mem.live, 0u);
                continue;
            }
            if (auto res = worker.init(&mem, state); !res) {
                EXPECT_EQ(res.error(), Error::OutOfMemory);
                EXPECT_FALSE(worker.worker.small_buffer_pool);
                state.deinit();
                EXPECT_EQ(mem.live, 0u);
                continue;
            }
            built = true;
            worker.deinit();
            state.deinit();
            EXPECT_EQ(mem.live, 0u);
        }
        EXPECT_TRUE(built);
    }
}

struct MessageCase {
    std::string name;
    Config cfg;
    Bytes wire;
    std::size_t allocations;  // what serving the message allocates
};

std::vector<MessageCase> messageCases() {
    const Bytes text = bytes(std::string(300, 'a') + "hello hello hello");
    const Bytes big(3000, std::byte{'b'});
    // What the HTTP server passes: no pooled buffers, every buffer allocated.
    Config plain;
    plain.max_message_size = 4096;
    plain.buffers = {.small_size = 0, .small_pool = 0, .large_size = 0, .large_pool = 0};
    plain.compression = Compression{};
    Config pooled = pooledConfig();
    return {
        {"small", plain, frame(0x81, bytes("abc")), 1},
        {"large_frame", plain, frame(0x82, big), 2},
        {"fragments", plain, frame(0x02, big) + frame(0x89, bytes("p")) + frame(0x80, bytes("end")), 3},
        {"compressed", plain, frame(0xC1, testing::deflateMessage(big)), 3},
        {"compressed_fragments", plain,
         frame(0x41, testing::deflateMessage(text)) + frame(0x80, {}), 4},
        {"compressed_ping", plain, frame(0xC9, testing::deflateMessage(bytes("ping"))), 2},
        {"pooled_large_and_compressed", pooled,
         frame(0x82, Bytes(200, std::byte{'c'})) + frame(0xC1, testing::deflateMessage(big)), 1},
    };
}

class MessageOom : public ::testing::TestWithParam<MessageCase> {};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

TEST_P(MessageOom, FailsCleanlyAtEveryAllocation) {
    const MessageCase& c = GetParam();
    // An err record for a static buffer that cannot be had is expected here.
    tarvik::testing::ExpectLog oom("error processing client message", 0);
    bool served = false;
    std::size_t budget = 0;
    for (; budget < kEnough && !served; ++budget) {
        SCOPED_TRACE(budget);
        LimitedResource mem;
        WorkerState state;
        Worker worker;
        ASSERT_TRUE(state.init(&mem, c.cfg));
        ASSERT_TRUE(worker.init(&mem, state));
        tarvik::testing::SocketPair pair;
        HandlerConn* hc = testing::addConnection(worker, pair);
        ASSERT_NE(hc, nullptr);

        ASSERT_EQ(::write(pair.peer.get(), c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
        std::vector<std::byte> thread_buf(256);
        mem.allowed = budget;
        bool keep = true;
        // One readable event at a time until everything sent is read.
        for (int i = 0; i < 1000 && keep; ++i) {
            keep = worker.worker.dataAvailable(*hc, thread_buf);
            int pending = 0;
            ASSERT_EQ(::ioctl(hc->socket, FIONREAD, &pending), 0);
            if (pending == 0) {
                break;
            }
        }
        mem.allowed = LimitedResource::kUnlimited;
        if (keep) {
            // Every message went through: the reader is idle again (or gone,
            // its static buffer back in the small-buffer pool).
            served = true;
            if (hc->reader) {
                EXPECT_FALSE(worker.worker.small_buffer_pool);
                EXPECT_TRUE(hc->reader->isEmpty());
                EXPECT_FALSE(hc->reader->decompress_writer);
            }
        }
        // What the HTTP worker does either way at the end: close, clean up.
        (void)hc->conn.close();
        worker.cleanupConn(*hc);
        worker.deinit();
        state.deinit();
        EXPECT_EQ(mem.live, 0u);
    }
    EXPECT_TRUE(served);
    // Every allocation the message makes failed once on the way.
    EXPECT_EQ(budget - 1, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, MessageOom, ::testing::ValuesIn(messageCases()),
                         [](const ::testing::TestParamInfo<MessageCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tarvik::websocket::server
