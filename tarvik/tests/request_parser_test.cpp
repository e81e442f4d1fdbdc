/*
 * Runs a table of request inputs through the parser and checks that the outcome is the same
 * whether the input arrives in one read, split into two reads at every offset, one byte per read,
 * or seven bytes per read. Fixture owns the pool, two arenas and the parser State. Its run method
 * resets them, feeds a ChunkReader until the request completes, fails or runs dry, then copies
 * every parsed field into an Outcome. The whole-input Outcome is checked against what the Case row
 * names, and every other way of feeding must equal that whole-input Outcome exactly.
 */
#include <tarvik/metrics.hpp>
#include <tarvik/request.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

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
    // and the body together.
    bool operator==(const Outcome&) const = default;
};

// gtest prints Outcomes through this in failure messages; an error shows only its name.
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

    // The defaults give two pooled buffers of 65536 bytes. Init failures are reported with EXPECT,
    // so construction still finishes and later checks still run.
    explicit Fixture(config::Config::Request c = {}, std::size_t pool_count = 2, std::size_t pool_size = 65536)
        : cfg(c) {
        EXPECT_TRUE(pool.init(std::pmr::new_delete_resource(), pool_count, pool_size));
        EXPECT_TRUE(state.init(conn_arena, pool, cfg));
    }
    // Pairs with the state.init call in the constructor.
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
        // test failure instead of an endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            auto r = state.parse(reader, req_arena, continue_fd);
            if (!r) {
                return r.error();
            }
            // A true value means the request is complete.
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
        // Works out how many body bytes are meaningful. While the request is unfinished, body_pos
        // bytes have arrived. Once it is done, a static buffer's span is exactly the body, while a
        // pooled buffer can be larger and body_len gives the length. For BodyOpen, Content-Length
        // 10 with "01234" received leaves body_pos at 5, so body is "01234".
        if (state.body) {
            const bool done = o.result == std::variant<Error, Progress>(Progress::Done);
            const auto data = state.body->data;
            const std::size_t n = !done ? state.body_pos
                                  : state.body->type == buffer::Buffer::Type::static_ ? data.size()
                                                                                       : state.body_len;
            o.body.assign(data.data(), n);
        }
        // Kept so that split and byte-wise runs are also compared on body length.
        o.body_len = state.body_len;
        return o;
    }
};

// One table row. Fields after result have defaults; protocol defaults to HTTP/1.1, so most rows
// need not name it.
struct Case {
    std::string name;
    std::string input;
    std::variant<Error, Progress> result;
    std::optional<Method> method = {};
    std::string url = {};
    std::vector<Header> headers = {};
    std::string body = {};
    std::string method_string = {};
    std::optional<Protocol> protocol = Protocol::HTTP11;
};

// Produces n header lines "X-0: v", "X-1: v", and so on, each ending in CRLF.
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
    // The fixed text is 19 bytes and the closing CRLF CRLF adds 4, so the padding is size - 23:
    // 4073 bytes for 4096, which is the value HeadOf4096 expects. size must be at least 23.
    head += std::string(size - head.size() - 4, 'p');
    head += "\r\n\r\n";
    return head;
}

std::vector<Case> cases() {
    using enum Method;
    // D and M shorten the two Progress values used in the rows below.
    const auto D = Progress::Done;
    const auto M = Progress::NeedMore;
    // Forty header lines; the FortyHeadersKeepThirtyTwo row expects only the first 32 to be
    // stored, with the request still completing.
    std::string many = "GET /m HTTP/1.1\r\n" + headerLines(40) + "\r\n";
    // Thirty-two ordinary headers fill the store before the framing header. These rows check that
    // Transfer-Encoding is still refused, and that Content-Length still frames the body, once no
    // more headers are kept.
    std::string full_then_te = "POST /t HTTP/1.1\r\n" + headerLines(32) + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    std::string full_then_cl = "POST /c HTTP/1.1\r\n" + headerLines(32) + "Content-Length: 5\r\n\r\nhello";
    std::vector<Header> full_then_cl_headers = storedLines(32);
    // Row fields in order: name, input, result, method, url, headers, body, method string,
    // protocol.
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
        {"OnlyLettersSoFar", "PROPFIND", M, std::nullopt, "", {}, "", "", std::nullopt},

        // --- method ---
        {"Posts", "POSTS / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Header", "HEADER / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Patches", "PATCHES / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"Deletes", "DELETES / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"LowerCase", "get / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"LeadingBlank", " GET / HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"MethodWithDash", "M-SEARCH * HTTP/1.1\r\n\r\n", Error::UnknownMethod},
        {"MethodFillsBuffer", std::string(4097, 'A'), Error::HeaderTooBig},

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

// Lets gtest print a Case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, WholeSplitAndByteByByteAgree) {
    const Case& c = GetParam();
    Fixture f;
    // One Fixture serves every run below; run resets it each time.
    const Outcome whole = f.run({c.input});
    Outcome got = whole;
    // For error rows only the result is compared with the row. For complete or open rows, body_len
    // is cleared because rows do not carry it.
    if (std::holds_alternative<Error>(c.result)) {
        got = Outcome{};
        got.result = whole.result;
    } else {
        got.body_len = 0;
    }
    EXPECT_EQ(got, expected(c));
    // Every offset from 1 to size - 1 gives two non-empty reads. ASSERT stops at the first offset
    // whose outcome differs from the whole run.
    for (std::size_t at = 1; at < c.input.size(); ++at) {
        const std::string_view in = c.input;
        const Outcome split = f.run({in.substr(0, at), in.substr(at)});
        ASSERT_EQ(split, whole) << "split at " << at;
    }
    // Reads of one byte and of seven bytes must also reach the same Outcome.
    EXPECT_EQ(f.run(ChunkReader::pieces(c.input, 1)), whole) << "one byte at a time";
    EXPECT_EQ(f.run(ChunkReader::pieces(c.input, 7)), whole) << "seven bytes at a time";
}

// Row names become test names, so each must be unique and valid as a gtest name.
INSTANTIATE_TEST_SUITE_P(Requests, ParserTable, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace tarvik::request
