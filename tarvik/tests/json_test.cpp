// The JSON writer: exact bytes of every value kind, the escaping table, and
// behaviour when the buffer's resource runs dry.
#include <tarvik/arena.hpp>
#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/fallback_allocator.hpp>
#include <tarvik/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {
namespace {

struct Status {
    std::string_view status;
};
// Registers the member with Boost.Describe, which json::write uses to emit the object's keys.
BOOST_DESCRIBE_STRUCT(Status, (), (status))

enum class Colour { red, green };
// A described enum is written as its enumerator's name. A value that is not described falls back
// to a number, as in the Scalars test.
BOOST_DESCRIBE_ENUM(Colour, red, green)

struct Base {
    int id = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (id))

struct Record : Base {
    std::string name;
    double score = 0;
    bool active = false;
    std::optional<std::uint32_t> age;
    std::vector<int> tags;
    Colour colour = Colour::red;
    Status nested;
};
// Naming Base here makes the base's `id` key come before Record's own fields in the output.
BOOST_DESCRIBE_STRUCT(Record, (Base), (name, score, active, age, tags, colour, nested))

template <class T>
std::string toJson(const T& value, const json::Options& options = {}) {
    // new_delete_resource lets the buffer grow as far as each value needs, so only encoding
    // failures show up here.
    json::Buffer out(std::pmr::new_delete_resource());
    auto result = json::write(out, value, options);
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a helper that returns a
    // string.
    EXPECT_TRUE(result.has_value());
    return std::string(out.view());
}

TEST(Json, StatusRecordIsFifteenBytes) {
    std::array<std::byte, 256> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    json::Buffer out(&fixed);
    ASSERT_TRUE(json::write(out, Status{"OK"}).has_value());
    // The 15 bytes are the two braces, the quoted key (8), the colon, and the quoted value (4).
    EXPECT_EQ(out.view(), R"({"status":"OK"})");
    EXPECT_EQ(out.size(), 15u);
}

TEST(Json, EscapesAsRfc8259Requires) {
    struct Row {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    const Row rows[] = {
        {"empty", ""sv, R"("")"sv},
        {"plain", "abc"sv, R"("abc")"sv},
        {"quote", "a\"b"sv, R"("a\"b")"sv},
        {"backslash", "a\\b"sv, R"("a\\b")"sv},
        {"slash kept", "a/b"sv, R"("a/b")"sv},
        {"backspace", "\b"sv, R"("\b")"sv},
        {"form feed", "\f"sv, R"("\f")"sv},
        {"newline", "\n"sv, R"("\n")"sv},
        {"carriage return", "\r"sv, R"("\r")"sv},
        {"tab", "\t"sv, R"("\t")"sv},
        {"nul", "a\0b"sv, R"("a\u0000b")"sv},
        {"unit separator", "\x1f"sv, R"("\u001f")"sv},
        {"escape byte", "\x1b["sv, R"("\u001b[")"sv},
        {"del kept", "\x7f"sv, "\"\x7f\""sv},
        {"utf-8 kept", "\xc3\xa9t\xc3\xa9"sv, "\"\xc3\xa9t\xc3\xa9\""sv},
        {"mixed run", "x\"\n\\y"sv, R"("x\"\n\\y")"sv},
        // Valid UTF-8 of every length passes unchanged, at the edges of its ranges.
        {"two bytes", "\xc2\x80\xdf\xbf"sv, "\"\xc2\x80\xdf\xbf\""sv},
        {"three bytes", "\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf"sv, "\"\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf\""sv},
        {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv, "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""sv},
        // Each ill-formed sequence becomes one U+FFFD.
        {"stray continuation", "a\x80" "b"sv, "\"a\xef\xbf\xbd" "b\""sv},
        {"latin-1 byte", "caf\xe9"sv, "\"caf\xef\xbf\xbd\""sv},
        {"overlong two bytes", "\xc0\xaf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
        {"overlong three bytes", "\xe0\x80\xaf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
        {"surrogate", "\xed\xa0\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
        {"above U+10FFFF", "\xf4\x90\x80\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
        {"invalid lead", "\xff\xfe"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
        {"truncated at end", "x\xe2\x82"sv, "\"x\xef\xbf\xbd\""sv},
        {"truncated before ascii", "\xf0\x9f\x98\""sv, "\"\xef\xbf\xbd\\\"\""sv},
        {"valid after broken", "\xe2\x82\xe2\x82\xac"sv, "\"\xef\xbf\xbd\xe2\x82\xac\""sv},
    };
    for (const Row& row : rows) {
        // Tags a failing comparison with the row's name, since all the rows share one loop.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toJson(row.in), row.out);
    }
}

TEST(Json, Scalars) {
    EXPECT_EQ(toJson(true), "true");
    EXPECT_EQ(toJson(false), "false");
    EXPECT_EQ(toJson(nullptr), "null");
    EXPECT_EQ(toJson(std::nullopt), "null");
    EXPECT_EQ(toJson(std::optional<int>{}), "null");
    EXPECT_EQ(toJson(std::optional<int>{7}), "7");
    EXPECT_EQ(toJson(0), "0");
    EXPECT_EQ(toJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(toJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(toJson(std::uint8_t{255}), "255");
    EXPECT_EQ(toJson(std::int8_t{-128}), "-128");
    EXPECT_EQ(toJson(0.1), "0.1");
    EXPECT_EQ(toJson(-2.5f), "-2.5");
    EXPECT_EQ(toJson(1e300), "1e+300");
    // NaN and both infinities are written as null.
    EXPECT_EQ(toJson(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(toJson(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(toJson("lit"), R"("lit")");
    EXPECT_EQ(toJson(std::string("str")), R"("str")");
    EXPECT_EQ(toJson(Colour::green), R"("green")");
    // 9 is not a described enumerator, so it is written as the bare integer.
    EXPECT_EQ(toJson(static_cast<Colour>(9)), "9");
}

TEST(Json, ContainersAndRecords) {
    EXPECT_EQ(toJson(std::vector<int>{}), "[]");
    EXPECT_EQ(toJson(std::vector<int>{1, 2, 3}), "[1,2,3]");
    EXPECT_EQ(toJson(std::array<std::string_view, 2>{"a", "b"}), R"(["a","b"])");
    EXPECT_EQ(toJson(std::vector<std::vector<int>>{{1}, {}}), "[[1],[]]");
    EXPECT_EQ(toJson(std::map<std::string, int>{}), "{}");
    // Map keys go through the same string escaping as values.
    EXPECT_EQ(toJson(std::map<std::string, int>{{"a\"", 1}, {"b", 2}}), R"({"a\"":1,"b":2})");
    EXPECT_EQ(toJson(std::map<std::string_view, std::vector<bool>>{{"k", {true}}}), R"({"k":[true]})");

    Record r;
    r.id = 4;
    r.name = "n\t";
    r.score = 1.5;
    r.active = true;
    r.tags = {1, 2};
    r.colour = Colour::green;
    r.nested = Status{"OK"};
    // `age` is empty, and by default an empty optional field is still written, as null.
    EXPECT_EQ(toJson(r), R"({"id":4,"name":"n\t","score":1.5,"active":true,"age":null,"tags":[1,2],)"
                         R"("colour":"green","nested":{"status":"OK"}})");
    r.age = 30;
    EXPECT_EQ(toJson(std::vector<Record>{r}),
              R"([{"id":4,"name":"n\t","score":1.5,"active":true,"age":30,"tags":[1,2],)"
              R"("colour":"green","nested":{"status":"OK"}}])");
}

struct Sparse {
    std::optional<int> a;
    std::optional<int> b;
    std::optional<int> c;
};
BOOST_DESCRIBE_STRUCT(Sparse, (), (a, b, c))

TEST(Json, NullOptionalFieldsCanBeLeftOut) {
    // With this option off, a field whose optional is empty is left out along with its comma.
    const json::Options compact_nulls{.emit_null_optional_fields = false};
    EXPECT_EQ(toJson(Sparse{}, compact_nulls), "{}");
    // Dropping the first and last fields still leaves no stray comma around "b".
    EXPECT_EQ(toJson(Sparse{.a = {}, .b = 2, .c = {}}, compact_nulls), R"({"b":2})");
    EXPECT_EQ(toJson(Sparse{.a = {}, .b = 2, .c = 3}, compact_nulls), R"({"b":2,"c":3})");
    EXPECT_EQ(toJson(Sparse{.a = 1, .b = {}, .c = {}}), R"({"a":1,"b":null,"c":null})");
}

TEST(Json, AppendsAfterHeldBytesAndGrows) {
    json::Buffer out(std::pmr::new_delete_resource());
    ASSERT_TRUE(json::write(out, Status{"OK"}).has_value());
    ASSERT_TRUE(json::write(out, Status{"OK"}).has_value());
    // A second write appends right after the first, with no separator.
    EXPECT_EQ(out.view(), R"({"status":"OK"}{"status":"OK"})");

    // Far past the first block: growth keeps every byte.
    std::string big(10000, 'x');
    big[5000] = '"';
    json::Buffer large(std::pmr::new_delete_resource());
    ASSERT_TRUE(json::write(large, big).has_value());
    // One quote escapes to two bytes, and two quotes surround the string, so the output is 10000 +
    // 1 + 2 bytes.
    EXPECT_EQ(large.size(), big.size() + 3);
    // Output byte 5000 is input byte 4999 because of the opening quote. It reads x, then the
    // escaped quote, then x.
    EXPECT_EQ(large.view().substr(5000, 4), R"(x\"x)");
}

TEST(Json, GrowsInPlaceOverThePerRequestAllocator) {
    std::array<std::byte, 4096> scratch;
    Arena request_arena;
    FallbackAllocator per_request(scratch, request_arena);
    json::Buffer out(&per_request);
    ASSERT_TRUE(out.push('[').has_value());
    const char* first = out.data();
    // The 1000 x's plus two quotes, after '[', bring the size to 1003, which still fits the
    // 4096-byte scratch.
    ASSERT_TRUE(json::write(out, std::string(1000, 'x')).has_value());
    EXPECT_EQ(out.data(), first);  // the most recent scratch block grew; nothing was copied
    EXPECT_EQ(out.size(), 1003u);
    // The request arena has never been asked for memory.
    EXPECT_EQ(request_arena.capacity(), 0u);

    // Past the scratch buffer the bytes move to the request arena, intact.
    ASSERT_TRUE(json::write(out, std::string(5000, 'y')).has_value());
    EXPECT_TRUE(per_request.inScratch(first));
    EXPECT_FALSE(per_request.inScratch(out.data()));
    EXPECT_EQ(out.view().substr(0, 3), R"(["x)");
    EXPECT_EQ(out.size(), 1003u + 5002u);
}

TEST(Json, ResourceExhaustedIsOutOfMemory) {
    // 64 bytes hold the first block; growing to 128 cannot fit.
    std::array<std::byte, 100> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    json::Buffer out(&fixed);
    // Twenty quoted "abcd" with 19 commas and brackets make 141 bytes, well past a 64-byte first
    // block.
    auto result = json::write(out, std::vector<std::string_view>(20, "abcd"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::OutOfMemory);
    // What went in before the failure stays.
    EXPECT_TRUE(out.view().starts_with(R"(["abcd","abcd",)"));

    json::Buffer unbacked;
    // A Buffer built with no resource cannot allocate, so even writing 1 fails.
    EXPECT_EQ(json::write(unbacked, 1).error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace tarvik
