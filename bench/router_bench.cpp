// Matching requests against a router with a realistic mix of static,
// parameter and catch-all routes. Matching must allocate nothing.
#include <tarvik/arena.hpp>
#include <tarvik/router.hpp>

#include <benchmark/benchmark.h>

#include <alloc_counter.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarvik;

// Does nothing, so only route lookup is measured.
Result<void> handler(request::Request&, response::Response&) noexcept { return {}; }

Result<void> dispatch(Action action, request::Request& req, response::Response& res) noexcept {
    return action(req, res);
}

// Registers 8 sections by 6 leaves, which makes 48 static routes. Adding the four parameter or
// catch-all patterns and the root gives 53 GET routes.
struct Routes {
    Arena arena;
    router::Router router = router::Router::init(&arena, dispatch);
    params::Params params = params::Params::init(arena, 10).value();
    // Kept as a member, so each registered pattern's string lives as long as the router.
    std::vector<std::string> patterns;

    Routes() {
        for (std::string_view section : {"users", "posts", "comments", "tags", "files", "admin", "api", "static"}) {
            for (std::string_view leaf : {"list", "new", "search", "export", "stats", "feed"}) {
                patterns.push_back("/" + std::string(section) + "/" + std::string(leaf));
            }
        }
        patterns.emplace_back("/users/:id");
        patterns.emplace_back("/users/:id/posts/:post");
        patterns.emplace_back("/static/*");
        patterns.emplace_back("/api/v1/:resource/:id/*");
        for (const std::string& p : patterns) {
            router.get(p, handler);
        }
        router.get("/", handler);
    }
};

void run(benchmark::State& state, std::string_view path) {
    // Built before `before` is read, so registering the 53 routes is not counted.
    Routes routes;
    const std::uint64_t before = bench::allocations();
    for (auto _ : state) {
        // Cleared each iteration, so captures from the previous match do not pile up in params.
        routes.params.reset();
        const DispatchableAction* route = routes.router.route(Method::GET, "GET", path, routes.params);
        benchmark::DoNotOptimize(route);
    }
    bench::reportAllocations(state, bench::allocations() - before);
}

void BM_RouteRoot(benchmark::State& state) { run(state, "/"); }
void BM_RouteStatic(benchmark::State& state) { run(state, "/comments/search"); }
// Matches only /users/:id/posts/:post, capturing two parameters.
void BM_RouteParams(benchmark::State& state) { run(state, "/users/12345/posts/678"); }
void BM_RouteGlobFallback(benchmark::State& state) { run(state, "/api/v1/things/9/a/b/c"); }
// The first segment matches no registered section, so the lookup finds no route.
void BM_RouteMiss(benchmark::State& state) { run(state, "/nowhere/at/all"); }

BENCHMARK(BM_RouteRoot);
BENCHMARK(BM_RouteStatic);
BENCHMARK(BM_RouteParams);
BENCHMARK(BM_RouteGlobFallback);
BENCHMARK(BM_RouteMiss);

}  // namespace

BENCHMARK_MAIN();
