// Forming a response: the header block, and the JSON body of a small record,
// each over a fresh per-request allocator every iteration (the scratch buffer
// first, as on a pool thread). Steady state must allocate nothing.
#include <tarvik/arena.hpp>
#include <tarvik/fallback_allocator.hpp>
#include <tarvik/json.hpp>
#include <tarvik/response.hpp>
#include <tarvik/worker/http_conn.hpp>

#include <benchmark/benchmark.h>

#include <alloc_counter.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using namespace tarvik;

// Same shape as the application's body, so BM_ResponseIndex measures the body that GET "/"
// actually sends.
struct Status {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (status))

struct User {
    std::uint64_t id;
    std::string_view name;
    std::string_view email;
    bool active;
    double score;
    std::optional<std::uint32_t> age;
    std::array<int, 3> roles;
};
// Every member is described, so json::write covers an integer, escaped strings, a bool, a double,
// an optional and an array.
BOOST_DESCRIBE_STRUCT(User, (), (id, name, email, active, score, age, roles))

void BM_ResponseHead(benchmark::State& state) {
    worker::HTTPConn conn(std::pmr::new_delete_resource());
    // The connection's response state is set up once outside the timed loop. Only the Response is
    // rebuilt per iteration.
    if (!conn.res_state.init(conn.conn_arena, {})) {
        state.SkipWithError("state init failed");
        return;
    }
    // Static, so the 32 KiB buffer is not on the stack and is reused by every iteration, as a pool
    // thread reuses its scratch buffer.
    alignas(16) static std::array<std::byte, 32768> scratch;
    Arena req_arena;
    const std::uint64_t before = bench::allocations();
    for (auto _ : state) {
        // Rebuilt each iteration over the same scratch and arena, so every request starts from a
        // fresh allocator.
        FallbackAllocator per_request(scratch, req_arena);
        auto res = response::Response::init(&per_request, conn, conn.res_state);
        res.status = 404;
        res.content_type = ContentType::HTML;
        res.headers.add("Cache-Control", "no-store");
        res.body = "<h1>Not Found</h1>";
        // Forms the header block from the status, content type, extra header and body set above.
        // Keeping the result live stops its work from being optimized away.
        auto head = res.prepareHeader();
        benchmark::DoNotOptimize(head);
    }
    // The difference covers only the timed loop, because `before` is read after the connection and
    // its state are built.
    bench::reportAllocations(state, bench::allocations() - before);
}

void BM_ResponseIndex(benchmark::State& state) {
    worker::HTTPConn conn(std::pmr::new_delete_resource());
    if (!conn.res_state.init(conn.conn_arena, {})) {
        state.SkipWithError("state init failed");
        return;
    }
    alignas(16) static std::array<std::byte, 32768> scratch;
    Arena req_arena;
    const std::uint64_t before = bench::allocations();
    for (auto _ : state) {
        FallbackAllocator per_request(scratch, req_arena);
        auto res = response::Response::init(&per_request, conn, conn.res_state);
        // Serializes Status into the body through the same per-request allocator that
        // prepareHeader then uses.
        auto body = res.json(Status{"OK"});
        auto head = res.prepareHeader();
        benchmark::DoNotOptimize(body);
        benchmark::DoNotOptimize(head);
    }
    bench::reportAllocations(state, bench::allocations() - before);
}

void BM_JsonSmallRecord(benchmark::State& state) {
    // The name holds two double quotes, so the writer must escape them on every iteration.
    const User user{42, "Ada \"Countess\" Lovelace", "ada@example.org", true, 98.6, 36, {1, 2, 3}};
    alignas(16) static std::array<std::byte, 32768> scratch;
    Arena req_arena;
    std::size_t bytes = 0;
    const std::uint64_t before = bench::allocations();
    for (auto _ : state) {
        FallbackAllocator per_request(scratch, req_arena);
        json::Buffer out(&per_request);
        auto result = json::write(out, user);
        benchmark::DoNotOptimize(result);
        // The summed output sizes feed SetBytesProcessed, so throughput is measured in JSON bytes
        // written.
        bytes += out.size();
    }
    bench::reportAllocations(state, bench::allocations() - before);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_ResponseHead);
BENCHMARK(BM_ResponseIndex);
BENCHMARK(BM_JsonSmallRecord);

}  // namespace

BENCHMARK_MAIN();
