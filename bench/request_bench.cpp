// Parsing one request head from memory: a typical browser GET and the
// minimal request. Heap allocations per iteration must be zero.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>

#include <tarvik/request.hpp>

#include "alloc_counter.hpp"

namespace {

using namespace tarvik;

// Hands out one request per read, from memory.
class MemoryReader final : public io::Reader {
public:
    explicit MemoryReader(std::string_view bytes) noexcept : bytes_(bytes) {}
    void rewind() noexcept { offset_ = 0; }

    Result<std::size_t> readVec(std::span<const std::span<char>> data) noexcept override {
        // Copies into the first span only, never more than the bytes left. Once the whole request
        // has been handed out, it returns 0 until rewind.
        const std::size_t n = std::min(data[0].size(), bytes_.size() - offset_);
        std::memcpy(data[0].data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    // Streaming always fails with EndOfStream; the GET requests here carry no body.
    Result<std::size_t> stream(io::Writer&, std::size_t) noexcept override { return fail(Error::EndOfStream); }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

constexpr std::string_view kMinimal = "GET / HTTP/1.1\r\n\r\n";

constexpr std::string_view kBrowser =
    "GET /products/catalog/item?id=48213&ref=homepage HTTP/1.1\r\n"
    "Host: shop.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://shop.example.com/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=5f2b9c1e8a7d4; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "\r\n";

void parse(benchmark::State& bs, std::string_view request) {
    buffer::Pool pool;
    (void)pool.init(std::pmr::new_delete_resource(), 1, 65536);
    Arena conn_arena, req_arena;
    request::State state;
    (void)state.init(conn_arena, pool, {});
    MemoryReader reader(request);

    // Counted after setup, so allocations made by the pool and state init are left out of the
    // per-iteration figure.
    const std::uint64_t allocs_before = bench::allocations();
    for (auto _ : bs) {
        // Each iteration reads the same bytes again from the start.
        reader.rewind();
        const auto done = state.parse(reader, req_arena, -1);
        // An error or a false result ends the run with an error, so no timing comes from a request
        // that did not parse.
        if (!done || !*done) {
            bs.SkipWithError("request did not parse");
            break;
        }
        // Reading a parsed header keeps the result observable, so the compiler cannot drop the
        // parse.
        benchmark::DoNotOptimize(state.headers.get("host"));
        // Returns the state to where it started, so the next iteration parses one fresh request
        // rather than continuing this one.
        state.reset();
    }
    bench::reportAllocations(bs, bench::allocations() - allocs_before);
    // Request size times iterations gives throughput in request bytes. For example, kMinimal is 18
    // bytes, so 1,000 iterations report 18,000 bytes.
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * request.size()));
    state.deinit();
}

void BM_ParseBrowserGet(benchmark::State& bs) { parse(bs, kBrowser); }
void BM_ParseMinimalGet(benchmark::State& bs) { parse(bs, kMinimal); }

BENCHMARK(BM_ParseBrowserGet);
BENCHMARK(BM_ParseMinimalGet);

}  // namespace

BENCHMARK_MAIN();
