/*
 * Drives the frame Reader through a table of wire inputs, each replayed whole, split at every byte
 * offset and fed byte by byte through the fuzz harness, so the outcome must not depend on how
 * reads are chunked. Further tests build a Reader over a socket pair through ReaderFixture and
 * call fill, read and done directly to check a closed peer, the more flag, compaction of the
 * static buffer and the size of the decompression buffer. Smaller tests compare the wordwise mask
 * with the bytewise one and check each length form writeFrameHeader emits.
 */
#include <websocket/proto.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <tarvik/testing/socket_pair.hpp>

#include "../fuzz/reader_harness.hpp"
#include "support/frames.hpp"

namespace tarvik::websocket::fuzz {

// How gtest prints a run's outcome in a failed comparison.
void PrintTo(const Outcome& o, std::ostream* os) {
    // Each message prints as its type name with its data in parentheses, and the error name
    // follows if the run ended in error, so a failed EXPECT_EQ on two Outcomes shows both
    // readably.
    for (const Got& g : o.messages) {
        *os << proto::typeName(g.type) << "(" << g.data << ") ";
    }
    if (o.error) {
        *os << errorName(*o.error);
    }
}

}  // namespace tarvik::websocket::fuzz

namespace tarvik::websocket::proto {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::deflateMessage;
using testing::deflateRaw;
using testing::frame;
using testing::LenForm;
using testing::text;
using testing::operator+;

// A single unmasked frame of 296 payload bytes plus its 4-byte header fills exactly 300 and
// passes, while 297 fails; fragments are instead expected to pass while their payloads sum to at
// most 300.
constexpr std::size_t kMax = 300;        // the provider's largest buffer in the table
constexpr std::size_t kStaticSize = 64;  // the static buffer in the table

// Messages and error of a run, as the fuzz targets' harness records them.
using fuzz::Got;
using fuzz::Outcome;

// Builds a Reader by hand over a socket pair: by default the provider gets only a max, with count
// and size zero, and an empty Compression config turns decompression on. Members are declared with
// reader last, so it is destroyed before the buffer and provider it was built from.
struct ReaderFixture {
    explicit ReaderFixture(bool compression, std::size_t static_size = kStaticSize, std::size_t max = kMax,
                           buffer::Config cfg = {.count = 0, .size = 0, .max = 0})
        : static_buf(static_size) {
        cfg.max = max;
        // The resulting value is checked but the constructor goes on either way, so a failed init
        // shows up as a test failure, not as an abort.
        EXPECT_TRUE(provider.init(std::pmr::new_delete_resource(), cfg));
        std::optional<Compression> comp;
        if (compression) {
            comp.emplace();
        }
        // The reader is optional so it is emplaced in the body, after provider.init has run and
        // the compression choice is known.
        reader.emplace(static_buf, provider, comp);
    }

    // Writes `b` to the reader's socket, as the client would.
    void send(std::span<const std::byte> b) const {
        // A short write fails the test outright instead of leaving the reader to wait for bytes
        // that never come.
        ASSERT_EQ(::write(sockets.peer.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    tarvik::testing::SocketPair sockets;
    std::vector<std::byte> static_buf;
    buffer::Provider provider;
    std::optional<Reader> reader;
};

// One table row: the bytes a client sends, the messages and error expected, and whether the reader
// is built with compression.
struct Row {
    std::string name;
    Bytes wire;
    Outcome want;
    bool compression = false;
};

Outcome ok(std::vector<Got> m) { return {std::move(m), std::nullopt}; }
// The messages list holds what was delivered before the error, as in error_after_message.
Outcome err(Error e, std::vector<Got> m = {}) { return {std::move(m), e}; }

std::vector<Row> rows() {
    using T = Message::Type;
    const Bytes abc = bytes("abc");
    // 296 and 297 straddle kMax once the 4-byte header of the 16-bit length form is counted.
    const Bytes big296(296, std::byte{'x'});
    const Bytes big297(297, std::byte{'x'});
    const Bytes repeated = bytes(std::string(60, 'a') + "hello hello hello hello");
    const Bytes compressed = deflateRaw(repeated);
    // The raw deflate stream is cut in the middle of its bytes, so the second fragment carries the
    // rest of a compressed block.
    const Bytes first_half(compressed.begin(), compressed.begin() + compressed.size() / 2);
    const Bytes second_half(compressed.begin() + compressed.size() / 2, compressed.end());
    const Bytes sync_flushed = testing::deflateMessage(repeated);
    // 0x7F selects the 8-byte length form, and all eight bytes set gives the largest 64-bit
    // length, which must be refused, not wrapped.
    Bytes u64_max = {std::byte{0x82}, std::byte{0x7F}};
    u64_max.insert(u64_max.end(), 8, std::byte{0xFF});
    // A first length byte of 0x80 followed by seven zeros is exactly 2 to the 63rd, the top bit
    // alone.
    Bytes u63 = {std::byte{0x82}, std::byte{0x7F}, std::byte{0x80}};
    u63.insert(u63.end(), 7, std::byte{0x00});
    return {
        {"text_masked", frame(0x81, abc), ok({{T::text, "abc"}})},
        {"text_unmasked", frame(0x81, abc, false), ok({{T::text, "abc"}})},
        {"binary_empty", frame(0x82, {}), ok({{T::binary, ""}})},
        {"text_16bit_form_small", frame(0x81, bytes("hello"), true, LenForm::u16), ok({{T::text, "hello"}})},
        {"text_64bit_form_small", frame(0x81, bytes("hello"), true, LenForm::u64), ok({{T::text, "hello"}})},
        {"two_frames", frame(0x81, abc) + frame(0x82, bytes("de")), ok({{T::text, "abc"}, {T::binary, "de"}})},
        {"ping_pong_close", frame(0x89, abc) + frame(0x8A, {}) + frame(0x88, bytes("\x03\xe8")),
         ok({{T::ping, "abc"}, {T::pong, ""}, {T::close, "\x03\xe8"}})},
        {"large_frame_exactly_max", frame(0x82, big296, false), ok({{T::binary, std::string(296, 'x')}})},
        {"large_frame_over_max", frame(0x82, big297, false), err(Error::TooLarge)},
        {"u64_length_overflows", u64_max, err(Error::TooLarge)},
        {"u64_length_2_pow_63", u63, err(Error::TooLarge)},
        {"fragments_with_ping_between",
         frame(0x01, bytes("ab")) + frame(0x89, bytes("p")) + frame(0x00, bytes("cd")) + frame(0x80, bytes("ef")),
         ok({{T::ping, "p"}, {T::text, "abcdef"}})},
        {"fragments_exactly_max", frame(0x02, Bytes(150, std::byte{'y'})) + frame(0x80, Bytes(150, std::byte{'y'})),
         ok({{T::binary, std::string(300, 'y')}})},
        {"fragments_over_max_at_last",
         frame(0x02, Bytes(150, std::byte{'y'})) + frame(0x80, Bytes(151, std::byte{'y'})), err(Error::TooLarge)},
        {"fragments_over_max_at_add",
         frame(0x02, Bytes(150, std::byte{'y'})) + frame(0x00, Bytes(151, std::byte{'y'})), err(Error::TooLarge)},
        {"opcode_3", frame(0x83, abc), err(Error::InvalidMessageType)},
        {"opcode_11", frame(0x8B, abc), err(Error::InvalidMessageType)},
        {"rsv2", frame(0xA1, abc), err(Error::ReservedFlags)},
        {"rsv3", frame(0x91, abc), err(Error::ReservedFlags)},
        {"rsv1_without_compression", frame(0xC1, abc), err(Error::ReservedFlags)},
        {"ping_16bit_form", frame(0x89, bytes("hello"), true, LenForm::u16), err(Error::LargeControl)},
        {"ping_without_fin", frame(0x09, abc), err(Error::FragmentedControl)},
        {"continuation_alone", frame(0x80, abc), err(Error::UnfragmentedContinuation)},
        {"continuation_alone_no_fin", frame(0x00, abc), err(Error::UnfragmentedContinuation)},
        {"nested_text_fin", frame(0x01, abc) + frame(0x81, abc), err(Error::NestedFragment)},
        {"nested_text_no_fin", frame(0x01, abc) + frame(0x01, abc), err(Error::NestedFragment)},
        {"error_after_message", frame(0x81, abc) + frame(0x83, abc), err(Error::InvalidMessageType, {{T::text, "abc"}})},
        {"compressed_text", frame(0xC1, compressed), ok({{T::text, text(repeated)}}), true},
        {"compressed_fragments", frame(0x41, first_half) + frame(0x80, second_half), ok({{T::text, text(repeated)}}),
         true},
        {"compressed_ping", frame(0xC9, deflateRaw(abc)), ok({{T::ping, "abc"}}), true},
        {"uncompressed_with_compression", frame(0x81, abc), ok({{T::text, "abc"}}), true},
        {"rsv1_on_continuation", frame(0x01, abc) + frame(0xC0, abc), err(Error::ReservedFlags), true},
        // What permessage-deflate peers send: sync-flushed, the last four bytes left out.
        {"compressed_hello_as_peers_send_it",
         frame(0xC1, Bytes{std::byte{0xca}, std::byte{0x48}, std::byte{0xcd}, std::byte{0xc9}, std::byte{0xc9},
                           std::byte{0x07}, std::byte{0x00}}),
         ok({{T::text, "hello"}}), true},
        {"compressed_sync_flushed", frame(0xC1, deflateMessage(repeated)), ok({{T::text, text(repeated)}}), true},
        {"compressed_sync_flush_with_its_tail", frame(0xC1, deflateRaw(abc, false)), ok({{T::text, "abc"}}), true},
        {"compressed_sync_flushed_fragments",
         frame(0x41, Bytes(sync_flushed.begin(), sync_flushed.begin() + 5)) +
             frame(0x80, Bytes(sync_flushed.begin() + 5, sync_flushed.end())),
         ok({{T::text, text(repeated)}}), true},
        {"compressed_empty_message", frame(0xC1, {}), ok({{T::text, ""}}), true},
        // A stored block of 20 bytes with 6 of them sent: the tail lands inside it.
        {"compressed_cut_inside_a_block",
         frame(0xC1, Bytes{std::byte{0x00}, std::byte{0x14}, std::byte{0x00}, std::byte{0xeb}, std::byte{0xff}} +
                         bytes("abcdef")),
         err(Error::CompressionError), true},
        {"compressed_sync_flushed_over_max", frame(0xC1, deflateMessage(Bytes(301, std::byte{'z'}))),
         err(Error::CompressionError), true},
        {"compressed_ping_inflates_to_125", frame(0xC9, deflateMessage(Bytes(125, std::byte{'p'}))),
         ok({{T::ping, std::string(125, 'p')}}), true},
        {"compressed_ping_inflates_past_125", frame(0xC9, deflateMessage(Bytes(200, std::byte{'p'}))),
         err(Error::LargeControl), true},
        {"compressed_close_inflates_past_125",
         frame(0xC8, deflateRaw(bytes("\x03\xe8") + Bytes(124, std::byte{'r'}))), err(Error::LargeControl), true},
        {"compressed_garbage", frame(0xC1, bytes("\xff\xff\xff")), err(Error::CompressionError), true},
        {"compressed_inflates_over_max", frame(0xC1, deflateRaw(Bytes(301, std::byte{'z'}))),
         err(Error::CompressionError), true},
        {"compressed_refers_to_earlier_message",
         frame(0xC1, testing::deflateSecondWithSharedWindow(repeated, repeated)), err(Error::CompressionError), true},
    };
}

class FrameTable : public ::testing::TestWithParam<Row> {};

// Rows print as their name in test listings.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Sends each chunk, then, as the event loop would, fills once per readable
// event and reads every complete message after each fill.
Outcome run(bool compression, const std::vector<Bytes>& chunks) {
    // Every run gets a fresh harness with the table's static size and max, so no state leaks
    // between splits of the same row.
    fuzz::ReaderHarness h(kStaticSize, kMax, compression);
    for (const Bytes& chunk : chunks) {
        // Feeding stops at the first chunk the harness rejects, so later chunks cannot add
        // messages after an error.
        if (!h.feed(chunk)) {
            break;
        }
    }
    return h.outcome();
}

TEST_P(FrameTable, OneShotSplitAndBytewiseAgree) {
    const Row& row = GetParam();
    EXPECT_EQ(run(row.compression, {row.wire}), row.want);
    // Cuts run from 1 to size minus 1, so each split has two non-empty halves; ASSERT stops at the
    // first bad cut, keeping the log to one failure.
    for (std::size_t cut = 1; cut < row.wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes a(row.wire.begin(), row.wire.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes b(row.wire.begin() + static_cast<std::ptrdiff_t>(cut), row.wire.end());
        ASSERT_EQ(run(row.compression, {a, b}), row.want);
    }
    std::vector<Bytes> single;
    // One chunk per byte makes every header field, mask key and payload arrive across many fills.
    for (std::byte c : row.wire) {
        single.push_back({c});
    }
    EXPECT_EQ(run(row.compression, single), row.want);
}

INSTANTIATE_TEST_SUITE_P(Reader, FrameTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return p.param.name; });

TEST(Reader, ClosedPeerIsClosed) {
    ReaderFixture f(false);
    // Closing the peer's end means the next fill reads end of stream, which must come back as
    // Closed, not as an empty success.
    f.sockets.peer.reset();
    auto filled = f.reader->fill(f.sockets.ours.get());
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error(), Error::Closed);
}

TEST(Reader, MoreFlagAndEmptiness) {
    ReaderFixture f(false);
    EXPECT_TRUE(f.reader->isEmpty());
    // Two whole text frames and the first, non-final fragment of a third arrive in a single fill.
    f.send(frame(0x81, bytes("abc")) + frame(0x81, bytes("de")) + frame(0x01, bytes("f")));
    ASSERT_TRUE(f.reader->fill(f.sockets.ours.get()));
    auto first = f.reader->read();
    ASSERT_TRUE(first && *first);
    // The first read returns with more set because further bytes already wait in the buffer; the
    // second read does too, since the fragment follows it.
    EXPECT_TRUE((*first)->more);
    f.reader->done(Message::Type::text);
    auto second = f.reader->read();
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->more);
    f.reader->done(Message::Type::text);
    auto third = f.reader->read();  // a non-final fragment: nothing yet
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
    // After the lone fragment is taken in, the test expects pos back at 0 while the message stays
    // open.
    EXPECT_EQ(f.reader->pos, 0u);
    EXPECT_FALSE(f.reader->isEmpty());  // a fragment is open
    // The last continuation completes "f" plus "g"; one extra byte, 0x81, starts a frame whose
    // header is not yet whole, which is why more is set.
    f.send(frame(0x80, bytes("g")) + Bytes{std::byte{0x81}});
    ASSERT_TRUE(f.reader->fill(f.sockets.ours.get()));
    auto last = f.reader->read();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(text((*last)->message.data), "fg");
    EXPECT_TRUE((*last)->more);
    f.reader->done(Message::Type::text);
    EXPECT_FALSE(f.reader->isEmpty());  // one byte of the next frame
    auto none = f.reader->read();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(Reader, CompactsTheStaticBuffer) {
    // A 2048-byte static buffer: the first part puts start past 1024, and the second part keeps it
    // at 1000 to show no compaction below that.
    ReaderFixture f(false, 2048, 65536);
    // 1500-byte frame followed by 100 bytes of the next: done moves them to 0.
    const Bytes next = frame(0x82, Bytes(500, std::byte{'n'}), false);
    // 1496 payload bytes are over 125, so the unmasked header takes the 16-bit form, 2 plus 2
    // bytes, making 1500 in all.
    const Bytes first = frame(0x82, Bytes(1500 - 4, std::byte{'f'}), false);
    ASSERT_EQ(first.size(), 1500u);
    f.send(first + Bytes(next.begin(), next.begin() + 100));
    ASSERT_TRUE(f.reader->fill(f.sockets.ours.get()));
    auto got = f.reader->read();
    ASSERT_TRUE(got && *got);
    // After read, start sits at the end of the consumed frame, 1500; done then shifts the trailing
    // 100 bytes down to 0.
    EXPECT_EQ(f.reader->start, 1500u);
    f.reader->done(Message::Type::binary);
    EXPECT_EQ(f.reader->start, 0u);
    EXPECT_EQ(f.reader->pos, 100u);

    // start 1000 (not above 1024): no compaction after done; a 1200-byte
    // frame then moves to offset 0 as soon as its header is complete.
    ReaderFixture g(false, 2048, 65536);
    // The frames are 1000 and 1200 bytes with their 4-byte headers; only b's header is sent.
    const Bytes a = frame(0x82, Bytes(1000 - 4, std::byte{'a'}), false);
    const Bytes b = frame(0x82, Bytes(1200 - 4, std::byte{'b'}), false);
    g.send(a + Bytes(b.begin(), b.begin() + 4));
    ASSERT_TRUE(g.reader->fill(g.sockets.ours.get()));
    auto got_a = g.reader->read();
    ASSERT_TRUE(got_a && *got_a);
    g.reader->done(Message::Type::binary);
    EXPECT_EQ(g.reader->start, 1000u);
    auto pending = g.reader->read();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
    // From offset 1000, a 1200-byte frame would end at 2200, past the 2048-byte buffer; read moves
    // b's 4 header bytes to 0 and message_len counts the whole frame, header included.
    EXPECT_EQ(g.reader->start, 0u);
    EXPECT_EQ(g.reader->pos, 4u);
    EXPECT_EQ(g.reader->message_len, 1200u);
}

TEST(Reader, DecompressionStartsAtOneAndAQuarterOfThePayload) {
    ReaderFixture f(true, 64, 65536);
    std::mt19937 rng(7);
    Bytes noise(995);
    for (std::byte& b : noise) {
        b = static_cast<std::byte>(rng());
    }
    // Random bytes do not compress, so the deflate output is a stored block whose size is known in
    // advance.
    const Bytes payload = deflateRaw(noise);  // a stored block: 5 + 995 bytes
    ASSERT_EQ(payload.size(), 1000u);
    f.send(frame(0xC2, payload));
    // The static buffer is only 64 bytes, so this first fill takes the header and read switches
    // the frame to a provider buffer before the second fill.
    ASSERT_TRUE(f.reader->fill(f.sockets.ours.get()));  // the header: a large buffer
    ASSERT_TRUE(f.reader->read());
    ASSERT_TRUE(f.reader->fill(f.sockets.ours.get()));  // the rest of the frame
    auto got = f.reader->read();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->message.data.size(), 995u);
    ASSERT_TRUE(f.reader->decompress_writer);
    // 1250 is 1000 times 5/4, a quarter over the 1000-byte compressed payload and not over the 995
    // inflated bytes.
    EXPECT_EQ(f.reader->decompress_writer->buf.size(), 1250u);
    f.reader->done(Message::Type::binary);
    // done releases the decompression writer, leaving the reader empty for the next message.
    EXPECT_FALSE(f.reader->decompress_writer);
    EXPECT_TRUE(f.reader->isEmpty());
}

TEST(Mask, WordwiseEqualsBytewise) {
    // The key mixes a low byte, the sign bit alone, the largest positive byte and all ones, so
    // every byte lane of the key differs.
    const std::byte key[4] = {std::byte{1}, std::byte{0x80}, std::byte{0x7F}, std::byte{0xFF}};
    // Lengths 0 to 39 cover spans shorter than one key, every remainder after whole keys, and
    // longer spans where the wordwise path runs.
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes a(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<std::byte>(i * 31 + 7);
        }
        Bytes b = a;
        mask(key, a);
        simpleMask(key, b);
        EXPECT_EQ(a, b) << n;
        mask(key, a);  // masking twice restores
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(a[i], static_cast<std::byte>(i * 31 + 7));
        }
    }
}

TEST(WriteFrameHeader, LengthForms) {
    struct Case {
        std::uint64_t len;
        bool compressed;
        std::vector<int> want;
    };
    // The table sits at the length-form boundaries: 125 fits in the second byte, 126 to 65535 use
    // 0x7E and two big-endian bytes, 65536 uses 0x7F and eight; compressed adds 0x40 to the first
    // byte, turning 0x81 into 0xC1.
    const Case cases[] = {
        {0, false, {0x81, 0x00}},
        {125, false, {0x81, 0x7D}},
        {126, false, {0x81, 0x7E, 0x00, 0x7E}},
        {65535, false, {0x81, 0x7E, 0xFF, 0xFF}},
        {65536, false, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {3, true, {0xC1, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // Ten bytes hold the largest header: two base bytes and an 8-byte length, with no mask key
        // in a server frame.
        std::array<std::byte, 10> out{};
        auto header = writeFrameHeader(out, OpCode::text, c.len, c.compressed);
        std::vector<int> got;
        // The returned span covers only the bytes used, 2, 4 or 10, so any trailing zeros in out
        // are left out of got.
        for (std::byte b : header) {
            got.push_back(std::to_integer<int>(b));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace tarvik::websocket::proto
