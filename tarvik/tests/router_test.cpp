// The router: route tables (static, parameter, catch-all and glob-all
// segments, per method), middleware strategies, refused patterns and
// allocation failure.
#include <tarvik/arena.hpp>
#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/router.hpp>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory_resource>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {
namespace {

using router::MiddlewareStrategy;
using router::RouteConfig;
using router::Router;

// Each N is a distinct function, so `idOf` can tell routes apart by their action pointer.
template <int N>
Result<void> act(request::Request&, response::Response&) noexcept {
    return {};
}

// Route ids 1..6 name these actions; 0 is "no route".
constexpr std::array<Action, 7> kActions = {nullptr, act<1>, act<2>, act<3>, act<4>, act<5>, act<6>};

// Maps a matched route to its id: null gives 0 (no route), an action from `kActions` gives its
// index, and any other action gives -1, so a wrong route fails the comparison.
int idOf(const DispatchableAction* route) {
    if (route == nullptr) {
        return 0;
    }
    for (int i = 1; i < static_cast<int>(kActions.size()); ++i) {
        if (route->action == kActions[i]) {
            return i;
        }
    }
    return -1;
}

// `defaultDispatcher` and `otherDispatcher` behave the same but have different addresses, so
// `RouteRecordFromConfig` can tell which dispatcher a route stored.
Result<void> defaultDispatcher(Action action, request::Request& req, response::Response& res) noexcept {
    return action(req, res);
}

Result<void> otherDispatcher(Action action, request::Request& req, response::Response& res) noexcept {
    return action(req, res);
}

using ParamList = std::vector<std::pair<std::string, std::string>>;

// A router whose new routes get `defaultDispatcher` unless their config says otherwise, with room
// for 10 captured parameters.
struct Fixture {
    Arena arena;
    Router router = Router::init(&arena, defaultDispatcher);
    params::Params params = params::Params::init(arena, 10).value();

    struct Match {
        int id;
        ParamList params;
    };

    // Clears the parameters before each lookup, so values from an earlier match cannot leak into
    // this one. It then copies names and values into strings for comparison.
    Match match(std::string_view path, Method method = Method::GET, std::string_view method_text = "GET") {
        params.reset();
        const DispatchableAction* route = router.route(method, method_text, path, params);
        Match m{idOf(route), {}};
        for (std::size_t i = 0; i < params.len; ++i) {
            m.params.emplace_back(std::string(params.names[i]), std::string(params.values[i]));
        }
        return m;
    }
};

struct RouteRow {
    std::string_view pattern;
    int id;
};

struct MatchRow {
    const char* name;
    std::vector<RouteRow> routes;
    std::string_view path;
    int want;
    ParamList params;
};

// Each row registers its routes on a fresh router, requires every registration to succeed, then
// checks the matched id and the captured parameters. The row names state the rule each one pins
// down.
TEST(Router, MatchTable) {
    const std::vector<RouteRow> statics = {{"/static/*", 1}, {"/static/x/y", 2}};
    // A static segment is tried before a parameter. Once `"new"` has matched the static node,
    // `"/users/new/posts/9"` does not return to the `":id"` branch.
    const std::vector<RouteRow> users = {{"/users/:id", 1}, {"/users/new", 2}, {"/users/:id/posts/:post", 3}};
    // For `"/u/42"` the route answers with no parameters. One segment past the id keeps `id=42`,
    // and a deeper path matches through the glob-all fallback with an empty parameter list.
    const std::vector<RouteRow> u = {{"/u/:id/*", 1}};
    // A star that does not open its segment is a literal character: `"/files/x*"` matches only the
    // exact text, plus any deeper path under it.
    const std::vector<RouteRow> files = {{"/files/x*", 1}};
    const std::vector<RouteRow> trailing_glob = {{"/a/*/", 1}};
    const std::vector<RouteRow> middle_glob = {{"/a/*/b", 1}};
    const std::vector<RouteRow> root = {{"/", 1}};
    const std::vector<RouteRow> all = {{"/*", 1}};
    // The asterisk request target `"*"` is matched as a single segment. It hits a root glob or a
    // root parameter (captured as `"*"`), but not a static route.
    const std::vector<RouteRow> param_root = {{"/:p", 1}};

    const MatchRow rows[] = {
        {"glob parent by star rule", statics, "/static", 1, {}},
        {"glob parent trailing slash", statics, "/static/", 1, {}},
        {"glob child", statics, "/static/a", 1, {}},
        {"glob-all fallback", statics, "/static/a/b/c", 1, {}},
        {"static below glob sibling", statics, "/static/x/y", 2, {}},
        {"static dead end without route", statics, "/static/x", 0, {}},
        {"no backtracking from static", statics, "/static/x/z", 0, {}},
        {"empty segment walks catch-all", statics, "/static//a", 1, {}},
        {"static before parameter", users, "/users/new", 2, {}},
        {"parameter", users, "/users/7", 1, {{"id", "7"}}},
        {"two parameters", users, "/users/7/posts/9", 3, {{"id", "7"}, {"post", "9"}}},
        {"no backtracking to parameter", users, "/users/new/posts/9", 0, {}},
        {"empty segment is an empty parameter", users, "/users//posts/9", 3, {{"id", ""}, {"post", "9"}}},
        {"parameter not decoded", users, "/users/a%2Fb", 1, {{"id", "a%2Fb"}}},
        {"case-sensitive static", users, "/Users/7", 0, {}},
        {"star rule drops nameless value", u, "/u/42", 1, {}},
        {"parameter then glob", u, "/u/42/x", 1, {{"id", "42"}}},
        {"glob-all fallback empties params", u, "/u/42/x/y", 1, {}},
        {"short of parameter", u, "/u", 0, {}},
        {"static ending in star", files, "/files/x*", 1, {}},
        {"static ending in star takes more", files, "/files/x*/a/b", 1, {}},
        {"static ending in star is literal", files, "/files/xy", 0, {}},
        {"slash after glob: parent", trailing_glob, "/a", 1, {}},
        {"slash after glob: one segment", trailing_glob, "/a/b", 1, {}},
        {"slash after glob: not two", trailing_glob, "/a/b/c", 0, {}},
        {"middle glob: parent", middle_glob, "/a", 1, {}},
        {"middle glob: child has no route", middle_glob, "/a/q", 0, {}},
        {"middle glob: through", middle_glob, "/a/q/b", 1, {}},
        {"root", root, "/", 1, {}},
        {"root with double slash", root, "//", 1, {}},
        {"root only", root, "/a", 0, {}},
        {"slash star answers root", all, "/", 1, {}},
        {"slash star answers deep", all, "/a/b/c", 1, {}},
        {"asterisk target meets glob", all, "*", 1, {}},
        {"asterisk target meets parameter", param_root, "*", 1, {{"p", "*"}}},
        {"asterisk target misses static", {{"/a", 1}}, "*", 0, {}},
        {"trailing slash same node, later wins", {{"/a", 1}, {"/a/", 2}}, "/a", 2, {}},
        {"empty and slash patterns are the root", {{"", 1}, {"/", 2}}, "/", 2, {}},
        {"pattern without leading slash", {{"users", 1}}, "/users", 1, {}},
        {"one-byte pattern", {{"u", 1}, {"/u", 2}}, "/u", 2, {}},
        {"lone colon is a nameless parameter", {{":", 1}}, "/7", 1, {{"", "7"}}},
        {"lone colon ends where slash colon does", {{":", 1}, {"/:", 2}}, "/7", 2, {{"", "7"}}},
        {"lone star", {{"*", 1}}, "/a/b", 1, {}},
        {"same pattern twice: star rule keeps first", {{"/a/*", 1}, {"/a/*", 2}}, "/a", 1, {}},
        {"same pattern twice: node takes second", {{"/a/*", 1}, {"/a/*", 2}}, "/a/b", 2, {}},
        {"re-registering without star clears glob-all", {{"/a/*", 1}, {"/a/*/", 2}}, "/a/b/c", 0, {}},
        {"repeated parameter names", {{"/:x/:x", 1}}, "/p/q", 1, {{"x", "p"}, {"x", "q"}}},
    };
    for (const MatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        for (const RouteRow& r : row.routes) {
            ASSERT_TRUE(f.router.tryGet(r.pattern, kActions[r.id]).has_value());
        }
        const auto m = f.match(row.path);
        EXPECT_EQ(m.id, row.want);
        EXPECT_EQ(m.params, row.params);
    }
}

// Paths made of slashes and empty segments against routes at the root, on a
// trailing slash and under parameters and catch-alls. Matching strips one
// leading and one trailing '/', then drops one more empty segment at the
// end ("a//" walks like "/a"); empty segments elsewhere are walked.
TEST(Router, SlashesAndEmptySegments) {
    // Each path row gives the expected id and any captured parameters; the parameters default to
    // none.
    struct PathRow {
        std::string_view path;
        int want;
        ParamList params = {};
    };
    struct SetRow {
        const char* name;
        std::vector<RouteRow> routes;
        std::vector<PathRow> paths;
    };
    const SetRow sets[] = {
        {"root and statics",
         {{"/", 1}, {"/a", 2}, {"/a/b", 3}},
         {{"", 1}, {"/", 1}, {"//", 1}, {"///", 0}, {"a", 2}, {"/a", 2}, {"a/", 2}, {"/a/", 2}, {"a//", 2},
          {"/a//", 2}, {"/a///", 0}, {"//a", 0}, {"/a//b", 0}, {"/a/b/", 3}, {"/a/b//", 3}, {"a/b", 3}}},
        {"trailing-slash pattern",
         {{"/a/", 1}, {"b/", 2}},
         {{"/a", 1}, {"/a/", 1}, {"a//", 1}, {"/b", 2}, {"b", 2}, {"/", 0}, {"", 0}, {"/a/b", 0}}},
        {"patterns without slashes",
         {{"", 1}, {"a", 2}, {"a/b", 3}},
         {{"", 1}, {"/", 1}, {"/a", 2}, {"/a/b/", 3}}},
        {"root parameter",
         {{"/:p", 1}},
         {{"", 0},
          {"/", 0},
          {"//", 0},
          {"///", 1, {{"p", ""}}},
          {"/a", 1, {{"p", "a"}}},
          {"a//", 1, {{"p", "a"}}},
          {"//a", 0},
          {"/a//b", 0}}},
        {"parameter under a static",
         {{"/a/:p/", 1}},
         {{"/a", 0},
          {"/a/", 0},
          {"/a//", 0},
          {"/a///", 1, {{"p", ""}}},
          {"/a/x", 1, {{"p", "x"}}},
          {"/a/x//", 1, {{"p", "x"}}},
          {"/a//x", 0}}},
        {"catch-all under a static",
         {{"/a/*", 1}},
         {{"/a", 1}, {"/a/", 1}, {"/a//", 1}, {"/a///", 1}, {"/a//b", 1}, {"/a/b//", 1}, {"//a", 0}, {"/", 0}}},
        {"catch-all at the root",
         {{"/*", 1}},
         {{"", 1}, {"/", 1}, {"//", 1}, {"///", 1}, {"//a", 1}, {"a//", 1}, {"/a//b/", 1}}},
    };
    // All routes of a set go on one router, and every path of the set is then matched against that
    // router.
    for (const SetRow& set : sets) {
        SCOPED_TRACE(set.name);
        Fixture f;
        for (const RouteRow& r : set.routes) {
            ASSERT_TRUE(f.router.tryGet(r.pattern, kActions[r.id]).has_value()) << r.pattern;
        }
        for (const PathRow& row : set.paths) {
            SCOPED_TRACE(std::string("path \"") + std::string(row.path) + "\"");
            const auto m = f.match(row.path);
            EXPECT_EQ(m.id, row.want);
            EXPECT_EQ(m.params, row.params);
        }
    }
}

// Each method has its own tree: GET, POST and DELETE routes do not answer one another, and HEAD
// gets no GET route. For `Method::OTHER` the route is keyed by the method text, compared
// case-sensitively.
TEST(Router, TreePerMethod) {
    Fixture f;
    f.router.get("/", act<1>);
    f.router.post("/", act<2>);
    f.router.del("/x", act<3>);
    // `add` with `Method::OTHER` takes the method name as its last argument.
    f.router.add(Method::OTHER, "/", act<4>, {}, "PROPFIND");

    EXPECT_EQ(f.match("/", Method::GET).id, 1);
    EXPECT_EQ(f.match("/", Method::POST, "POST").id, 2);
    EXPECT_EQ(f.match("/x", Method::DELETE, "DELETE").id, 3);
    EXPECT_EQ(f.match("/x", Method::GET).id, 0);
    // HEAD does not fall back to GET.
    EXPECT_EQ(f.match("/", Method::HEAD, "HEAD").id, 0);
    EXPECT_EQ(f.match("/", Method::PUT, "PUT").id, 0);
    EXPECT_EQ(f.match("/", Method::OTHER, "PROPFIND").id, 4);
    EXPECT_EQ(f.match("/", Method::OTHER, "propfind").id, 0);
    EXPECT_EQ(f.match("/", Method::OTHER, "TRACE").id, 0);
}

// With no config, a route gets null data, the router's default dispatcher and no middlewares. A
// config supplies the data pointer and a different dispatcher, while the action is kept as given.
TEST(Router, RouteRecordFromConfig) {
    Fixture f;
    int data = 0;
    f.router.get("/plain", act<1>);
    f.router.get("/custom", act<2>, {.data = &data, .dispatcher = otherDispatcher});

    f.params.reset();
    const DispatchableAction* plain = f.router.route(Method::GET, "GET", "/plain", f.params);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->data, nullptr);
    EXPECT_EQ(plain->dispatcher, &defaultDispatcher);
    EXPECT_TRUE(plain->middlewares.empty());

    const DispatchableAction* custom = f.router.route(Method::GET, "GET", "/custom", f.params);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->data, &data);
    EXPECT_EQ(custom->dispatcher, &otherDispatcher);
    EXPECT_EQ(custom->action, &act<2>);
}

// A minimal middleware state whose tag lets a test read back which middlewares a route carries,
// and in what order.
struct Tagged {
    int tag;
    Result<void> execute(request::Request&, response::Response&, Executor&) noexcept { return {}; }
};

// Casts each middleware's state pointer to `Tagged`, so every entry in `list` must have been made
// from a `Tagged`.
std::vector<int> tagsOf(std::span<const Middleware> list) {
    std::vector<int> tags;
    for (const Middleware& m : list) {
        tags.push_back(static_cast<Tagged*>(m.ptr)->tag);
    }
    return tags;
}

// The default strategy puts the router's list before the route's own. `replace` uses only the
// route's list, even an empty one.
TEST(Router, MiddlewareStrategies) {
    Tagged g{1}, r1{2}, r2{3};
    const std::array global = {Middleware::from(g)};
    const std::array own = {Middleware::from(r1), Middleware::from(r2)};
    const std::array<Middleware, 0> none{};

    Fixture f;
    // The router's list is taken when a route is added. This route was added before `middlewares`
    // was set, so it keeps only its own two.
    f.router.get("/early", act<1>, {.middlewares = own});  // before the router's list is set
    f.router.middlewares = global;
    f.router.get("/inherit", act<1>);
    f.router.get("/append", act<1>, {.middlewares = own});
    f.router.get("/replace", act<1>, {.middlewares = own, .middleware_strategy = MiddlewareStrategy::replace});
    f.router.get("/replace-empty", act<1>,
                 {.middlewares = std::span<const Middleware>(none), .middleware_strategy = MiddlewareStrategy::replace});

    const auto chain = [&](std::string_view path) {
        f.params.reset();
        const DispatchableAction* route = f.router.route(Method::GET, "GET", path, f.params);
        return route == nullptr ? std::vector<int>{-1} : tagsOf(route->middlewares);
    };
    EXPECT_EQ(chain("/early"), (std::vector<int>{2, 3}));
    EXPECT_EQ(chain("/inherit"), (std::vector<int>{1}));
    EXPECT_EQ(chain("/append"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(chain("/replace"), (std::vector<int>{2, 3}));
    EXPECT_EQ(chain("/replace-empty"), (std::vector<int>{}));

    // Without a list of its own a route shares the router's, uncopied.
    f.params.reset();
    // Equal data pointers show the route views the router's array rather than holding a copy.
    EXPECT_EQ(f.router.route(Method::GET, "GET", "/inherit", f.params)->middlewares.data(), global.data());
}

// `Middleware::from` wraps the state's `execute` and `deinit`. `execute`'s error comes back
// unchanged through the wrapper.
TEST(Router, MiddlewareFromCallsStateFunctions) {
    struct Counting {
        int runs = 0;
        bool released = false;
        Result<void> execute(request::Request&, response::Response&, Executor&) noexcept {
            ++runs;
            return fail(Error::OutOfMemory);
        }
        void deinit() noexcept { released = true; }
    } state;
    const Middleware m = Middleware::from(state);
    alignas(8) std::byte fake[64]{};  // never dereferenced by the middleware
    // The casts only bind references for the call; `Counting::execute` never touches its
    // arguments.
    auto& req = *reinterpret_cast<request::Request*>(fake);
    auto& res = *reinterpret_cast<response::Response*>(fake);
    auto& ex = *reinterpret_cast<Executor*>(fake);
    EXPECT_EQ(m.execute(req, res, ex).error(), Error::OutOfMemory);
    EXPECT_EQ(state.runs, 1);
    m.deinit();
    EXPECT_TRUE(state.released);

    // A state without deinit gets a deinit that does nothing.
    Tagged t{0};
    // Must simply return, since `Tagged` has no `deinit` of its own.
    Middleware::from(t).deinit();
}

// Every pattern with an empty segment anywhere is refused with `InvalidRoutePattern`. The matches
// after it check that no part of the route was left in the tree.
TEST(Router, EmptySegmentPatternsAreRefused) {
    for (std::string_view pattern : {"//", "/a//b", "a//", "///", "/:x//*", "//a"}) {
        SCOPED_TRACE(pattern);
        Fixture f;
        EXPECT_EQ(f.router.tryGet(pattern, act<1>).error(), Error::InvalidRoutePattern);
        // Nothing was added.
        EXPECT_EQ(f.match("/").id, 0);
        EXPECT_EQ(f.match("/a").id, 0);
        EXPECT_EQ(f.match("/a/b").id, 0);
    }
}

// `get` aborts with the message `"failed to create route"` where `tryGet` would return the error.
TEST(RouterDeathTest, GetPanicsOnFailure) {
    EXPECT_DEATH(
        {
            Fixture f;
            f.router.get("/a//b", act<1>);
        },
        "failed to create route");
}

// A 512-byte resource runs dry partway through a twelve-segment pattern.
TEST(Router, OutOfMemory) {
    // Room for a few nodes only: a long pattern runs the resource dry.
    std::array<std::byte, 512> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    Router router = Router::init(&fixed, defaultDispatcher);
    EXPECT_EQ(router.tryGet("/a/b/c/d/e/f/g/h/i/j/k/l", act<1>).error(), Error::OutOfMemory);

    Arena arena;
    auto params = params::Params::init(arena, 4).value();
    // After the failed add the full path finds no route.
    EXPECT_EQ(router.route(Method::GET, "GET", "/a/b/c/d/e/f/g/h/i/j/k/l", params), nullptr);
}

// Grants `allowed` allocations and refuses the rest with std::bad_alloc. A
// router frees nothing, so the blocks still out go when the resource goes.
class Budget final : public std::pmr::memory_resource {
public:
    // Allows `allowed` allocations; every one after those throws `std::bad_alloc`.
    explicit Budget(std::size_t allowed) noexcept : allowed_(allowed) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;
    // Frees any blocks still recorded, so a router that never deallocates does not leak across
    // budget runs.
    ~Budget() override {
        for (const Block& b : blocks_) {
            std::pmr::new_delete_resource()->deallocate(b.p, b.bytes, b.align);
        }
    }

private:
    struct Block {
        void* p;
        std::size_t bytes;
        std::size_t align;
    };

    // Spends one unit of the budget per call and records each block with its size and alignment,
    // which the destructor needs to free it.
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (allowed_ == 0) {
            throw std::bad_alloc();
        }
        --allowed_;
        void* p = std::pmr::new_delete_resource()->allocate(bytes, align);
        blocks_.push_back({p, bytes, align});
        return p;
    }
    // Removes the record before freeing, so the destructor never frees the same block twice.
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        std::erase_if(blocks_, [p](const Block& b) { return b.p == p; });
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    // A budget compares equal only to itself, so memory from one cannot be freed through another.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::size_t allowed_;
    std::vector<Block> blocks_;
};

// Every allocation of adding a route fails in turn: each failure is
// OutOfMemory and leaves the path without a route, until the budget is
// enough and the route answers.
TEST(Router, OutOfMemoryAtEveryAllocation) {
    // Each row retries with budgets 0, 1, 2, … on a fresh `Budget` and router, until the add
    // succeeds or 64 budgets have been tried.
    Tagged g{1}, r{2};
    const std::array global = {Middleware::from(g)};
    const std::array own = {Middleware::from(r)};
    struct Row {
        const char* name;
        Method method;
        std::string_view method_text;
        std::string_view pattern;
        bool merge;  // router and route middleware lists to merge
        std::string_view path;
    };
    const Row rows[] = {
        {"static chain (child maps)", Method::GET, "GET", "/a/b/c", false, "/a/b/c"},
        {"parameters (names, nodes)", Method::GET, "GET", "/u/:id/p/:post", false, "/u/1/p/2"},
        {"catch-all (node)", Method::GET, "GET", "/files/*", false, "/files/x"},
        {"merged middleware list", Method::GET, "GET", "/m", true, "/m"},
        {"tree of another method", Method::OTHER, "PROPFIND", "/d", false, "/d"},
    };
    Arena arena;
    auto params = params::Params::init(arena, 4).value();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool added = false;
        std::size_t budget = 0;
        for (; budget < 64 && !added; ++budget) {
            SCOPED_TRACE(budget);
            Budget mem(budget);
            Router router = Router::init(&mem, defaultDispatcher);
            RouteConfig config;
            // Both lists are set, so the route's middleware list is a merge of the router's `{g}`
            // and its own `{r}`. Making it needs an allocation, and the expected tags are `{1,
            // 2}`.
            if (row.merge) {
                router.middlewares = global;
                config.middlewares = own;
            }
            auto result = router.tryAdd(row.method, row.pattern, act<1>, config, row.method_text);
            params.reset();
            const DispatchableAction* route = router.route(row.method, row.method_text, row.path, params);
            // A failed add must report `OutOfMemory` and leave the path unmatched, however far it
            // got.
            if (!result) {
                EXPECT_EQ(result.error(), Error::OutOfMemory);
                EXPECT_EQ(route, nullptr);
                continue;
            }
            added = true;
            ASSERT_NE(route, nullptr);
            EXPECT_EQ(idOf(route), 1);
            EXPECT_EQ(tagsOf(route->middlewares), row.merge ? (std::vector<int>{1, 2}) : std::vector<int>{});
        }
        EXPECT_TRUE(added);
        // Success at budget b leaves b + 1 after the loop's increment. So `budget > 1` means b ≥
        // 1, and at least the zero-budget attempt failed.
        EXPECT_GT(budget, 1u);  // at least one allocation failed first
    }
}

// A thousand static siblings under `"/n"`, with ids cycling 1 to 6, all stay reachable. An
// unregistered sibling finds nothing.
TEST(Router, ManyStaticChildren) {
    Fixture f;
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        names.push_back("/n/" + std::to_string(i));
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(f.router.tryGet(names[i], kActions[1 + i % 6]).has_value());
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(f.match(names[i]).id, 1 + i % 6) << names[i];
    }
    EXPECT_EQ(f.match("/n/1000").id, 0);
}

// With room for only two parameters the route still matches. The third value is dropped, and the
// first two keep their order.
TEST(Router, ParametersBeyondCapacityAreDropped) {
    Fixture f;
    // Replaces the fixture's parameter list with one of capacity 2, taken from the same arena.
    f.params = params::Params::init(f.arena, 2).value();
    f.router.get("/:a/:b/:c", act<1>);
    const auto m = f.match("/1/2/3");
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(m.params, (ParamList{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace tarvik
