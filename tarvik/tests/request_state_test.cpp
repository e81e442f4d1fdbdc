/*
 * Tests the request parser State directly. A table of inputs is fed whole, split into two reads at
 * every offset, and in one-byte and seven-byte reads. Single tests then cover buffer positions,
 * body placement in static, pooled, mapped or arena buffers, metrics counters, lazy bodies,
 * pipelined bytes, end of stream, non-blocking sockets, the 100-continue reply, reset and atoi.
 * Fixture owns the pool, the arenas and State; its run method resets them, feeds a ChunkReader
 * until the request completes, fails or runs dry, and copies the parsed fields into an Outcome.
 * For methods outside the known prefixes, otherMethodDecidedAt marks which splits must be refused
 * instead of matching the whole run.
 */
#include <tarvik/metrics.hpp>
#include <tarvik/request/state.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tarvik/testing/signal.hpp>
#include <tarvik/testing/socket_pair.hpp>

#include "support/chunk_reader.hpp"

namespace tarvik::request {
namespace {

using testing::ChunkReader;
using Header = std::pair<std::string, std::string>;

// Everything a run of the parser produced, copied out of the buffers.
struct Outcome {
    // Starts as NeedMore, so a default Outcome describes a run that produced nothing.
    std::variant<Error, Progress> result = Progress::NeedMore;
    std::optional<Method> method;
    std::string method_string;
    std::string url;
    std::optional<Protocol> protocol;
    std::vector<Header> headers;
    std::string body;
    // Compared between runs, but zeroed before the check against a row, because rows never give
    // it.
    std::uint64_t body_len = 0;

    // Defaulted equality compares every field, so one EXPECT_EQ covers the result, the head fields
    // and the body.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (const auto* e = std::get_if<Error>(&o.result)) {
        return os << errorName(*e);
    }
    os << (std::get<Progress>(o.result) == Progress::Done ? "Done" : "NeedMore") << " url=" << o.url
       << " headers=" << o.headers.size() << " body=" << o.body.size();
    return os;
}

// A parser state with its arenas and pool, fed through ChunkReader.
struct Fixture {
    config::Config::Request cfg;
    buffer::Pool pool;
    Arena conn_arena;
    Arena req_arena;
    State state;

    explicit Fixture(config::Config::Request c = {}, std::size_t pool_count = 2, std::size_t pool_size = 65536)
        : cfg(c) {
        // The defaults give two pooled buffers of 65536 bytes; failures are reported and
        // construction still finishes.
        EXPECT_TRUE(pool.init(std::pmr::new_delete_resource(), pool_count, pool_size));
        EXPECT_TRUE(state.init(conn_arena, pool, cfg));
    }
    ~Fixture() { state.deinit(); }

    // Called before every run, so each feeding starts from an empty state and a rewound request
    // arena.
    void reset() {
        state.reset();
        req_arena.reset(0);
    }

    // Parses until the request is complete, fails, or the reader has nothing more.
    std::variant<Error, Progress> feed(ChunkReader& reader, int continue_fd = -1) {
        // The guard turns a parser that keeps returning false without draining the reader into a
        // failure instead of an endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            auto r = state.parse(reader, req_arena, continue_fd);
            if (!r) {
                return r.error();
            }
            if (*r) {
                return Progress::Done;
            }
            // Checked only after an unfinished parse: an empty reader means the input ended
            // mid-request.
            if (reader.exhausted()) {
                return Progress::NeedMore;
            }
        }
        ADD_FAILURE() << "parse made no progress";
        return Progress::NeedMore;
    }

    Outcome run(std::vector<std::string_view> chunks) {
        reset();
        ChunkReader reader(std::move(chunks));
        Outcome o;
        o.result = feed(reader);
        o.method = state.method;
        // An absent method string or URL becomes an empty string, matching the Case defaults.
        o.method_string = std::string(state.method_string.value_or(""));
        o.url = std::string(state.url.value_or(""));
        o.protocol = state.protocol;
        for (std::size_t i = 0; i < state.headers.len; ++i) {
            o.headers.emplace_back(state.headers.keys[i], state.headers.values[i]);
        }
        // While the request is unfinished, body_pos bytes have arrived. Once it is done, a static
        // buffer's span is exactly the body, while other buffers can be larger and body_len gives
        // the length.
        if (state.body) {
            const bool done = o.result == std::variant<Error, Progress>(Progress::Done);
            const auto data = state.body->data;
            const std::size_t n = !done ? state.body_pos
                                  : state.body->type == buffer::Buffer::Type::static_ ? data.size()
                                                                                       : state.body_len;
            o.body.assign(data.data(), n);
        }
        o.body_len = state.body_len;
        return o;
    }
};

struct Case {
    std::string name;
    std::string input;
    std::variant<Error, Progress> result;
    std::optional<Method> method = {};
    std::string url = {};
    std::vector<Header> headers = {};
    std::string body = {};
    std::string method_string = {};
    // Protocol defaults to HTTP/1.1, so most rows need not name it.
    std::optional<Protocol> protocol = Protocol::HTTP11;
};

// Produces n lines "X-0: v", "X-1: v", and so on, each ending in CRLF.
std::string headerLines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "X-" + std::to_string(i) + ": v\r\n";
    }
    return out;
}

// The same n headers as the parser stores them, with lower-cased names.
std::vector<Header> storedLines(int n) {
    std::vector<Header> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back("x-" + std::to_string(i), "v");
    }
    return out;
}

// A GET head of exactly `size` bytes (one padding header).
std::string headOfSize(std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nP: ";
    // The fixed text is 19 bytes and CRLF CRLF adds 4, so the padding is size - 23, for example
    // 4073 for 4096. size must be at least 23.
    head += std::string(size - head.size() - 4, 'p');
    head += "\r\n\r\n";
    return head;
}

std::vector<Case> cases() {
    using enum Method;
    const auto D = Progress::Done;
    const auto M = Progress::NeedMore;
    std::string many = "GET /m HTTP/1.1\r\n" + headerLines(40) + "\r\n";
    // Thirty-two headers fill the store first, so these rows check that framing headers are still
    // acted on once no more headers are kept.
    std::string full_then_te = "POST /t HTTP/1.1\r\n" + headerLines(32) + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    std::string full_then_cl = "POST /c HTTP/1.1\r\n" + headerLines(32) + "Content-Length: 5\r\n\r\nhello";
    std::vector<Header> full_then_cl_headers = storedLines(32);
    // PROPFIND alone is eight bytes with no blank, so its row already expects UnknownMethod, as
    // MethodFillsBuffer does for 4097 letters.
    return {
        // --- complete requests ---
        {"MinimalGet", "GET / HTTP/1.1\r\n\r\n", D, GET, "/"},
        {"Head", "HEAD /h HTTP/1.1\r\n\r\n", D, HEAD, "/h"},
        {"PostNoBody", "POST /p HTTP/1.1\r\n\r\n", D, POST, "/p"},
        {"Put", "PUT /u HTTP/1.1\r\n\r\n", D, PUT, "/u"},
        {"Patch", "PATCH /x HTTP/1.1\r\n\r\n", D, PATCH, "/x"},
        {"Delete", "DELETE /d HTTP/1.1\r\n\r\n", D, DELETE, "/d"},
        {"OptionsStar", "OPTIONS * HTTP/1.1\r\n\r\n", D, OPTIONS, "*"},
        {"Connect", "CONNECT /c HTTP/1.1\r\n\r\n", D, CONNECT, "/c"},
        {"OtherMethod", "PROPFIND /dav HTTP/1.1\r\n\r\n", D, OTHER, "/dav", {}, "", "PROPFIND"},
        {"OtherLongMethod", "MKCALENDARS / HTTP/1.1\r\n\r\n", D, OTHER, "/", {}, "", "MKCALENDARS"},
        {"GetsIsOther", "GETS / HTTP/1.1\r\n\r\n", D, OTHER, "/", {}, "", "GETS"},
        {"Http10", "GET /old HTTP/1.0\r\n\r\n", D, GET, "/old", {}, "", "", Protocol::HTTP10},
        {"TargetWithQueryAndSpace", "GET /a?b=1&c HTTP/1.1\r\n\r\n", D, GET, "/a?b=1&c"},
        {"HeadersLowerCasedValuesTrimmed",
         "GET / HTTP/1.1\r\nContent-Type: text/plain\r\nX-A:   a  \r\nX_b:\tv\tw\r\n:x\r\nEmpty:\r\nBlanks:  \r\n\r\n",
         D, GET, "/",
         {{"content-type", "text/plain"}, {"x-a", "a  "}, {"x_b", "v\tw"}, {"", "x"}, {"empty", ""}, {"blanks", ""}}},
        {"FortyHeadersKeepThirtyTwo", many, D, GET, "/m", storedLines(32)},
        {"BodyWithHead", "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", D, POST, "/b",
         {{"content-length", "5"}}, "hello"},
        {"ContentLengthZero", "POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n", D, POST, "/z",
         {{"content-length", "0"}}},
        {"ContentLengthLeadingZeros", "POST / HTTP/1.1\r\nContent-Length: 003\r\n\r\nabc", D, POST, "/",
         {{"content-length", "003"}}, "abc"},
        {"SameContentLengthTwice", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 02\r\n\r\nab", D, POST,
         "/", {{"content-length", "2"}, {"content-length", "02"}}, "ab"},
        {"ExpectWithoutSocket", "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz", D, PUT, "/",
         {{"expect", "100-continue"}, {"content-length", "1"}}, "z"},
        {"ContentLengthBeyondFullStore", full_then_cl, D, POST, "/c", full_then_cl_headers, "hello"},
        {"HeadOf4096", headOfSize(4096), D, GET, "/", {{"p", std::string(4096 - 23, 'p')}}},

        // --- incomplete ---
        {"HeadersOpen", "GET / HTTP/1.1\r\nHost: x\r\n", M, GET, "/", {{"host", "x"}}},
        {"BodyOpen", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", M, POST, "/", {{"content-length", "10"}},
         "01234"},
        {"OnlyLettersSoFar", "PROPFIND", Error::UnknownMethod},

        // --- method ---
        {"Posts", "POSTS / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Header", "HEADER / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Patches", "PATCHES / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Deletes", "DELETES / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"LowerCase", "get / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"LeadingBlank", " GET / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"MethodWithDash", "M-SEARCH * HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"MethodFillsBuffer", std::string(4097, 'A'), Error::UnknownMethod},

        // --- target ---
        {"TwoBlanks", "GET  / HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"AbsoluteForm", "GET http://a/ HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"StarNotAlone", "OPTIONS *x HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"TargetDel", "GET /a\x7f HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"TargetTab", "GET /a\tb HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"TargetUtf8", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", Error::InvalidRequestTarget},
        {"TargetFillsBuffer", "GET /" + std::string(4100, 'a'), Error::HeaderTooBig},

        // --- version ---
        {"Http20", "GET / HTTP/2.0\r\n\r\n", Error::UnsupportedProtocol},
        {"Http09", "GET / HTTP/0.9\r\n\r\n", Error::UnsupportedProtocol},
        {"NotHttp", "GET / HTXP/1.1\r\n\r\n", Error::UnknownProtocol},
        {"BlankBeforeCrLf", "GET / HTTP/1.1 \r\n\r\n", Error::UnknownProtocol},
        {"BareLf", "GET / HTTP/1.1\nHost: x\r\n\r\n", Error::UnknownProtocol},

        // --- header lines ---
        {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Error::InvalidHeaderLine},
        {"ContinuationLine", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Error::InvalidHeaderLine},
        {"ValueByteC3", "GET / HTTP/1.1\r\nA: caf\xc3\xa9\r\n\r\n", Error::InvalidHeaderLine},
        {"ValueDel", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", Error::InvalidHeaderLine},
        {"ValueBareLf", "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", Error::InvalidHeaderLine},
        {"ValueCrWithoutLf", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", Error::InvalidHeaderLine},
        {"CrInName", "GET / HTTP/1.1\r\nAb\r\n\r\n", Error::InvalidHeaderLine},
        {"HeadEndCrWithoutLf", "GET / HTTP/1.1\r\nA: b\r\n\rX", Error::InvalidHeaderLine},
        {"NameWithSlash", "GET / HTTP/1.1\r\nA/B: c\r\n\r\n", Error::InvalidHeaderLine},
        {"HeadOf4097", headOfSize(4097), Error::HeaderTooBig},

        // --- body framing ---
        {"ContentLengthTrailingBlank", "POST / HTTP/1.1\r\nContent-Length: 5 \r\n\r\nhello", Error::InvalidContentLength},
        {"ContentLengthPlus", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", Error::InvalidContentLength},
        {"ContentLengthEmpty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Error::InvalidContentLength},
        {"ContentLength2Pow64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         Error::InvalidContentLength},
        {"ContentLengthMax", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", Error::BodyTooBig},
        {"ContentLengthsDisagree", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         Error::InvalidContentLength},
        {"TransferEncodingChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Error::InvalidContentLength},
        {"TransferEncodingWithLength",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", Error::InvalidContentLength},
        {"TransferEncodingBeyondFullStore", full_then_te, Error::InvalidContentLength},
        {"BodyOf1048577", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Error::BodyTooBig},
    };
}

// The outcome a row promises for the parts it names.
Outcome expected(const Case& c) {
    // Error rows promise only the error, so every other field stays at its default.
    Outcome o;
    o.result = c.result;
    if (std::holds_alternative<Error>(c.result)) {
        return o;
    }
    o.method = c.method;
    o.method_string = c.method_string;
    o.url = c.url;
    o.protocol = c.protocol;
    o.headers = c.headers;
    o.body = c.body;
    return o;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParserTable : public ::testing::TestWithParam<Case> {};

// A method outside the eight is judged on the first read that holds at least
// 8 bytes: unless its blank is among them, it is refused. Reads that end
// before this offset decide differently from the whole request.
std::size_t otherMethodDecidedAt(std::string_view input) {
    // Inputs that start with a known method's first four bytes return 0, so all their splits
    // compare against the whole run; POSTS and DELETES also land here.
    for (std::string_view known : {"GET ", "PUT ", "POST", "HEAD", "PATC", "DELE", "OPTI", "CONN"}) {
        if (input.starts_with(known)) {
            return 0;
        }
    }
    const std::size_t blank = input.find(' ');
    // No blank at all, as in PROPFIND alone, or a leading blank also returns 0.
    if (blank == std::string_view::npos || blank == 0) {
        return 0;
    }
    // The offset is the later of 8 bytes and the byte after the blank. "PROPFIND /dav" has its
    // blank at 8 and gives 9; "GETS /" has it at 4 and gives 8.
    return std::max<std::size_t>(blank + 1, 8);
}

TEST_P(ParserTable, WholeSplitAndByteByByteAgree) {
    const Case& c = GetParam();
    const std::size_t decided_at = otherMethodDecidedAt(c.input);
    Fixture f;
    const Outcome whole = f.run({c.input});
    Outcome got = whole;
    if (std::holds_alternative<Error>(c.result)) {
        got = Outcome{};
        got.result = whole.result;
    } else {
        got.body_len = 0;
    }
    EXPECT_EQ(got, expected(c));
    // A refused run is expected to leave every parsed field empty.
    Outcome refused;
    refused.result = Error::UnknownMethod;
    for (std::size_t at = 1; at < c.input.size(); ++at) {
        const std::string_view in = c.input;
        const Outcome split = f.run({in.substr(0, at), in.substr(at)});
        // A first read of 8 or more bytes that stops before the blank is refused; for "PROPFIND
        // /dav" that is the split at 8 only. Shorter first reads wait for more bytes and match the
        // whole run.
        if (at >= 8 && at < decided_at) {
            ASSERT_EQ(split, refused) << "split at " << at << " before the method's blank";
        } else {
            ASSERT_EQ(split, whole) << "split at " << at;
        }
    }
    // One-byte reads reach 8 bytes before a blank that sits past offset 7, so rows with decided_at
    // above 8 are refused.
    if (decided_at > 8) {
        EXPECT_EQ(f.run(ChunkReader::pieces(c.input, 1)), refused) << "one byte at a time";
    } else {
        EXPECT_EQ(f.run(ChunkReader::pieces(c.input, 1)), whole) << "one byte at a time";
    }
    // A nonzero decided_at is at least 8, so this holds only for rows with decided_at 0; other
    // rows skip the seven-byte check.
    if (decided_at == 0 || decided_at <= 7) {
        EXPECT_EQ(f.run(ChunkReader::pieces(c.input, 7)), whole) << "seven bytes at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ParserTable, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return row.param.name; });

TEST(Parser, MinimalRequestOneReadAndOneBytePerRead) {
    Fixture f;
    const std::string_view req = "GET / HTTP/1.1\r\n\r\n";
    ChunkReader whole({req});
    // Eighteen bytes in one read complete the request, with pos and len both 18, no body and
    // nothing left over.
    EXPECT_EQ(f.state.parse(whole, f.req_arena, -1), Result<bool>(true));
    EXPECT_EQ(f.state.pos, 18u);
    EXPECT_EQ(f.state.len, 18u);
    EXPECT_FALSE(f.state.body);
    EXPECT_FALSE(f.state.extraBytes());

    f.reset();
    ChunkReader bytes(ChunkReader::pieces(req, 1));
    // Bytes 1 to 17 each leave the request unfinished. After 8 bytes ("GET / HT") the method and
    // target are already set, but the protocol is not.
    for (int i = 1; i <= 17; ++i) {
        ASSERT_EQ(f.state.parse(bytes, f.req_arena, -1), Result<bool>(false)) << i;
        if (i == 8) {
            EXPECT_EQ(f.state.method, Method::GET);
            EXPECT_EQ(f.state.url, "/");
            EXPECT_FALSE(f.state.protocol);
        }
    }
    // The 18th byte, the final LF, completes the request and sets the protocol.
    EXPECT_EQ(f.state.parse(bytes, f.req_arena, -1), Result<bool>(true));
    EXPECT_EQ(f.state.protocol, Protocol::HTTP11);
}

TEST(Parser, HeaderTooBigCountsOnce) {
    Fixture f;
    // The metrics are process-wide, so the test measures the difference around one parse.
    const auto before = metrics::metrics.header_too_big.load();
    const std::string head = headOfSize(4097);
    ChunkReader reader({head});
    // A head one byte over 4096 fails and must raise the counter by exactly one.
    EXPECT_EQ(f.state.parse(reader, f.req_arena, -1).error(), Error::HeaderTooBig);
    EXPECT_EQ(metrics::metrics.header_too_big.load() - before, 1u);
}

TEST(Parser, BodyPlacementStaticBesideHeadOrPooled) {
    // A 100-byte head received alone: a body ending before the buffer's last
    // byte stays in the static buffer, one that would fill it takes a pooled buffer.
    const std::string head_prefix = "POST / HTTP/1.1\r\nContent-Length: ";
    // With the 100-byte head, 3995 ends the body at offset 4095 and 3996 ends it at 4096, the two
    // sides of that edge.
    for (const std::uint64_t cl : {3995u, 3996u}) {
        SCOPED_TRACE(cl);
        Fixture f;
        std::string head = head_prefix + std::to_string(cl) + "\r\nP: ";
        // Padding makes the head exactly 100 bytes whatever the digits of cl.
        head += std::string(100 - head.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), 100u);
        const std::string body(cl, 'b');
        ChunkReader reader({head, body});
        // The first parse takes only the head chunk, so the body is placed before any of it
        // arrives.
        ASSERT_EQ(f.state.parse(reader, f.req_arena, -1), Result<bool>(false));
        ASSERT_TRUE(f.state.body);
        if (cl == 3995) {
            EXPECT_EQ(f.state.body->type, buffer::Buffer::Type::static_);
            // A static body starts right after the head in the same buffer, and pos already moves
            // past the room reserved for the body.
            EXPECT_EQ(f.state.body->data.data(), f.state.buf.data() + 100);
            EXPECT_EQ(f.state.pos, 100u + cl);
        } else {
            EXPECT_EQ(f.state.body->type, buffer::Buffer::Type::pooled);
            // A pooled body leaves pos at the end of the head and takes one of the two pool
            // buffers.
            EXPECT_EQ(f.state.pos, 100u);
            EXPECT_EQ(f.pool.available(), 1u);
        }
        // The second parse delivers the body chunk and completes the request.
        ASSERT_EQ(f.state.parse(reader, f.req_arena, -1), Result<bool>(true));
        EXPECT_EQ(std::string_view(f.state.body->data.data(), cl), body);
        f.reset();
        EXPECT_EQ(f.pool.available(), 2u);  // the pooled buffer went back
    }
}

TEST(Parser, BodyLimitEdgesAndFreshBuffersAreCounted) {
    // A single pooled buffer of 8192 bytes, so a second borrower finds the pool empty.
    Fixture f({}, 1, 8192);
    // Each start resets the fixture and parses a head alone with the given Content-Length.
    auto start = [&](std::uint64_t cl) {
        f.reset();
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(cl) + "\r\n\r\n";
        ChunkReader reader({head});
        return f.state.parse(reader, f.req_arena, -1);
    };
    // 1048577 is refused while 1048576 below is accepted, the two sides of the default body limit.
    EXPECT_EQ(start(1048577).error(), Error::BodyTooBig);

    const auto large_before = metrics::metrics.alloc_buffer_large.load();
    EXPECT_EQ(start(1048576), Result<bool>(false));
    // Mapped for itself: freed memory of this size would stay with the process.
    EXPECT_EQ(f.state.body->type, buffer::Buffer::Type::mapped);
    EXPECT_EQ(f.state.body->data.size(), 1048576u);
    // The large-allocation counter grows by the bytes mapped, not by one.
    EXPECT_EQ(metrics::metrics.alloc_buffer_large.load() - large_before, 1048576u);

    // With the only pooled buffer lent to another connection, a body that
    // would fit it is served from the request arena and counted as empty.
    EXPECT_EQ(start(5000), Result<bool>(false));
    EXPECT_EQ(f.state.body->type, buffer::Buffer::Type::pooled);
    State other;
    Arena other_arena;
    // The second State shares f.pool but parses into f's request arena.
    ASSERT_TRUE(other.init(other_arena, f.pool, {}));
    const auto empty_before = metrics::metrics.alloc_buffer_empty.load();
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 6000\r\n\r\n";
    ChunkReader reader({head});
    EXPECT_EQ(other.parse(reader, f.req_arena, -1), Result<bool>(false));
    EXPECT_EQ(other.body->type, buffer::Buffer::Type::arena);
    // The empty-pool counter also grows by bytes: 6000 for this body.
    EXPECT_EQ(metrics::metrics.alloc_buffer_empty.load() - empty_before, 6000u);
    other.deinit();
}

TEST(Parser, FreshBodyBufferOutOfMemory) {
    // With no pooled buffers and an arena that can allocate nothing, a 5000-byte body has no
    // place, so parse reports OutOfMemory.
    Fixture f({}, 0, 0);
    Arena starved(std::pmr::null_memory_resource());
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
    ChunkReader reader({head});
    EXPECT_EQ(f.state.parse(reader, starved, -1).error(), Error::OutOfMemory);
}

TEST(Parser, LazyBodyIsReadyAfterTheHead) {
    config::Config::Request cfg;
    // 5000 is over this threshold and 999 is under it; a body over it does not hold back
    // completion.
    cfg.lazy_read_size = 1000;
    cfg.max_body_size = 100;  // no limit applies with lazy reading
    Fixture f(cfg);
    const std::string req = "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n0123456789";
    ChunkReader reader({req});
    ASSERT_EQ(f.state.parse(reader, f.req_arena, -1), Result<bool>(true));
    // Ten body bytes came with the head, so 5000 - 10 = 4990 remain unread, and pos equals len.
    EXPECT_EQ(f.state.unread_body, 4990u);
    EXPECT_EQ(f.state.pos, f.state.len);
    ASSERT_TRUE(f.state.body);
    // The body view holds only the bytes already received.
    EXPECT_EQ(std::string_view(f.state.body->data.data(), f.state.body->data.size()), "0123456789");

    // Below the threshold the body is read as usual.
    f.reset();
    ChunkReader small({"POST / HTTP/1.1\r\nContent-Length: 999\r\n\r\n"});
    EXPECT_EQ(f.state.parse(small, f.req_arena, -1), Result<bool>(false));
    // 999 stays under the threshold: the parse waits for the body and nothing is left unread.
    EXPECT_EQ(f.state.unread_body, 0u);
}

TEST(Parser, BodyStopsAtItsLengthAndTheNextRequestWaitsOnTheSocket) {
    // A 10-byte body fits beside the head in the static buffer and a 5000-byte body needs a pooled
    // one; both must stop at the body's end.
    for (const std::size_t cl : {10u, 5000u}) {  // static buffer, then pooled
        SCOPED_TRACE(cl);
        Fixture f;
        const std::string head = "POST /1 HTTP/1.1\r\nContent-Length: " + std::to_string(cl) + "\r\n\r\n";
        const std::string rest = std::string(cl, 'b') + "GET /2 HTTP/1.1\r\n\r\n";
        ChunkReader reader({head, rest});
        EXPECT_EQ(f.feed(reader), (std::variant<Error, Progress>(Progress::Done)));
        EXPECT_EQ(f.state.body_pos, cl);
        EXPECT_FALSE(f.state.extraBytes());
        // The next request stays in the reader, so the parser read no further than the body even
        // though both came in one chunk.
        EXPECT_EQ(reader.rest(), "GET /2 HTTP/1.1\r\n\r\n");
        f.reset();
        EXPECT_EQ(f.feed(reader), (std::variant<Error, Progress>(Progress::Done)));
        EXPECT_EQ(f.state.url, "/2");
        // 19 bytes is exactly the second request's head, parsed from the start of the reset state.
        EXPECT_EQ(f.state.len, 19u);
    }
}

TEST(Parser, BytesBeyondTheRequestInOneRead) {
    Fixture f;
    // No body: the request is complete and the extra bytes are reported.
    ChunkReader pipelined({"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"});
    // Without a body, a second pipelined request in the same read still completes the first and is
    // flagged by extraBytes; reset clears the flag.
    EXPECT_EQ(f.state.parse(pipelined, f.req_arena, -1), Result<bool>(true));
    EXPECT_TRUE(f.state.extraBytes());
    f.reset();
    EXPECT_FALSE(f.state.extraBytes());
    // A body followed by more bytes in the read that brought its head.
    ChunkReader overrun({"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloabc"});
    // With a body, the three bytes past Content-Length 5 in the head's read make the request an
    // InvalidContentLength error.
    EXPECT_EQ(f.state.parse(overrun, f.req_arena, -1).error(), Error::InvalidContentLength);
}

TEST(Parser, PeerClosingMidHeadOrMidBody) {
    Fixture f;
    ChunkReader head({"GET / HTTP/1.1\r\nHo"}, true);
    // Both mid-head and mid-body, the first feed stops at NeedMore, and only the next parse
    // reports EndOfStream.
    EXPECT_EQ(f.feed(head), (std::variant<Error, Progress>(Progress::NeedMore)));
    EXPECT_EQ(f.state.parse(head, f.req_arena, -1).error(), Error::EndOfStream);
    f.reset();
    ChunkReader body({"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"}, true);
    EXPECT_EQ(f.feed(body), (std::variant<Error, Progress>(Progress::NeedMore)));
    // The body buffer was already placed when the stream ended.
    EXPECT_TRUE(f.state.body);
    EXPECT_EQ(f.state.parse(body, f.req_arena, -1).error(), Error::EndOfStream);
}

TEST(Parser, SocketWouldBlockIsNotAnError) {
    Fixture f;
    testing::SocketPair sp(SOCK_NONBLOCK | SOCK_CLOEXEC);
    io::SocketReader reader(sp.ours.get());
    // An empty non-blocking socket makes parse return false with nothing buffered, not an error.
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(false));
    EXPECT_EQ(f.state.len, 0u);
    ASSERT_EQ(::write(sp.peer.get(), "GET / HT", 8), 8);
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(false));
    // A second parse with no new data after the first 8 bytes must still return false.
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(false));
    ASSERT_EQ(::write(sp.peer.get(), "TP/1.1\r\n\r\n", 10), 10);
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(true));
    // Reads that would block leave no socket error behind.
    EXPECT_FALSE(reader.socketError());
}

TEST(Parser, ContinueReply) {
    struct Row {
        std::string name;
        std::string head;
        bool reply;
        std::variant<Error, Progress> result;
    };
    // The reply goes out only for HTTP/1.1 with a Content-Length and a first Expect header equal
    // to 100-continue in any letter case. It is sent even when the body is already in the read and
    // before the size check, but not when the length is malformed.
    const std::vector<Row> rows = {
        {"BodyMissing", "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", true,
         Progress::NeedMore},
        {"BodyAlreadyHere", "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd", true,
         Progress::Done},
        {"Http10", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false,
         Progress::NeedMore},
        {"NoContentLength", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false, Progress::Done},
        {"OtherExpectation", "PUT / HTTP/1.1\r\nExpect: 100-continue-ish\r\nContent-Length: 4\r\n\r\n", false,
         Progress::NeedMore},
        {"FirstExpectCounts",
         "PUT / HTTP/1.1\r\nExpect: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false,
         Progress::NeedMore},
        {"ReplyGoesOutBeforeTheSizeCheck",
         "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", true, Error::BodyTooBig},
        {"MalformedLengthGetsNoReply", "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: x\r\n\r\n",
         false, Error::InvalidContentLength},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        testing::SocketPair sp(SOCK_NONBLOCK | SOCK_CLOEXEC);
        ChunkReader reader({row.head});
        // The socket is used only to write the reply; the request bytes come from the ChunkReader.
        EXPECT_EQ(f.feed(reader, sp.ours.get()), row.result);
        // readPeer returns what reached the peer end, which must be State::kContinue or nothing.
        EXPECT_EQ(sp.readPeer(), row.reply ? std::string(State::kContinue) : std::string());
    }
}

TEST(Parser, ContinueReplyNeverBlocksTheLoop) {
    Fixture f;
    testing::SocketPair sp(SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Fill the socket's send buffer: the peer reads nothing.
    const std::string junk(65536, 'j');
    // Non-blocking sends repeat until the kernel refuses, filling the send buffer so that any
    // further write would block.
    while (::send(sp.ours.get(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
    // The flags are saved to show that parse writes without switching the socket to blocking mode.
    const int flags = ::fcntl(sp.ours.get(), F_GETFL);
    ChunkReader reader({"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "abcd"});
    // parse returns false without waiting for room.
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(false));  // reply skipped
    EXPECT_EQ(::fcntl(sp.ours.get(), F_GETFL), flags);                                    // still non-blocking
    // The body chunk then completes the request despite the missing reply.
    EXPECT_EQ(f.state.parse(reader, f.req_arena, sp.ours.get()), Result<bool>(true));

    // A peer that has gone: the write error is the request's error, not a signal.
    const testing::ScopedSignalAction pipe(SIGPIPE, SIG_DFL);
    f.reset();
    sp.peer.reset();
    ChunkReader gone({"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"});
    const auto r = f.state.parse(gone, f.req_arena, sp.ours.get());
    ASSERT_FALSE(r);
    // Either error is accepted, as both mean the peer is gone.
    EXPECT_TRUE(r.error() == Error::BrokenPipe || r.error() == Error::ConnectionResetByPeer) << errorName(r.error());
}

TEST(Parser, ResetStartsTheNextRequestAfresh) {
    Fixture f;
    ChunkReader reader({"POST /x HTTP/1.1\r\nA: b\r\nContent-Length: 2\r\n\r\nhi"});
    ASSERT_EQ(f.state.parse(reader, f.req_arena, -1), Result<bool>(true));
    // A middleware entry and a param are added after parsing, so reset has them to clear.
    ASSERT_TRUE(f.state.middlewares.put("k", &f).has_value());
    f.state.params.addValue("v");
    f.reset();
    EXPECT_EQ(f.state.len, 0u);
    EXPECT_EQ(f.state.pos, 0u);
    // Every optional head field must be empty again.
    EXPECT_FALSE(f.state.method || f.state.url || f.state.protocol || f.state.body || f.state.method_string);
    EXPECT_EQ(f.state.headers.len, 0u);
    EXPECT_EQ(f.state.params.len, 0u);
    EXPECT_EQ(f.state.middlewares.get("k"), nullptr);
    EXPECT_EQ(f.state.body_len, 0u);
    // A Content-Length from the previous request does not linger.
    ChunkReader next({"GET / HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(f.state.parse(next, f.req_arena, -1), Result<bool>(true));
    EXPECT_FALSE(f.state.body);
}

TEST(Parser, AtoiBounds) {
    // atoi takes decimal digits only: leading zeros are fine and UINT64_MAX is the largest value
    // accepted, while 2^64, empty input, a sign and a trailing blank all fail.
    EXPECT_EQ(atoi("0"), 0u);
    EXPECT_EQ(atoi("007"), 7u);
    EXPECT_EQ(atoi("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(atoi("18446744073709551616"));
    EXPECT_FALSE(atoi(""));
    EXPECT_FALSE(atoi("-1"));
    EXPECT_FALSE(atoi("1 "));
}

}  // namespace
}  // namespace tarvik::request
