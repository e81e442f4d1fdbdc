#pragma once

// The router: one route tree per request method. A node holds the route that
// ends there, its static children keyed by path segment, one parameter child
// (segments beginning with ':') and one catch-all child ("*" segments).
//
// Routes are added on one thread before the server listens; from then on the
// trees are only read, and route() may be called from any number of threads
// at once without a lock. Matching allocates nothing and never backtracks.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <tarvik/detail/part_map.hpp>
#include <tarvik/error.hpp>
#include <tarvik/middleware.hpp>
#include <tarvik/params.hpp>
#include <tarvik/types.hpp>

namespace tarvik::router {

// How a route's own middleware list joins the router's.
enum class MiddlewareStrategy : std::uint8_t {
    append,   // the router's list first, then the route's
    replace,  // the route's list alone
};

// The options of one route; every field is optional.
struct RouteConfig {
    // The route's data, handed to the handler through the request's route_data.
    void* data = nullptr;
    // Replaces the router's handler context for this route.
    std::optional<HandlerContext> handler = std::nullopt;
    // Replaces the router's dispatcher for this route.
    Dispatcher dispatcher = nullptr;
    // The route's own middleware list, merged as middleware_strategy says.
    // Referenced, not copied, when it becomes the route's list as it is: it
    // must outlive the router.
    std::optional<std::span<const Middleware>> middlewares = std::nullopt;
    // Absent means append.
    std::optional<MiddlewareStrategy> middleware_strategy = std::nullopt;
};

// One node of a route tree. Lives in the router's allocator and is never
// destroyed: everything goes with that allocator.
struct Part {
    // The route that ends at this node.
    std::optional<DispatchableAction> action;
    // The catch-all child, reached through a "*" segment.
    Part* glob = nullptr;
    // This node takes any number of further segments: a walk that passes
    // through it falls back to its route when it gets stuck deeper down.
    bool glob_all = false;
    // The parameter child, reached through any segment beginning with ':'.
    Part* param_part = nullptr;
    // The parameter names of the route that ends here, in pattern order;
    // empty when it has none.
    std::span<const std::string_view> param_names;
    // The static children.
    detail::PartMap parts;

    // An empty node whose map is bound to `allocator`.
    [[nodiscard]] static Part init(std::pmr::memory_resource* allocator) noexcept { return Part(allocator); }
    // Makes this node empty, in place.
    void clear(std::pmr::memory_resource* allocator) noexcept { *this = Part(allocator); }

private:
    explicit Part(std::pmr::memory_resource* allocator) noexcept : parts(allocator) {}
};

static_assert(std::is_trivially_destructible_v<Part>, "nodes live in an arena and are never destroyed");

class Router {
public:
    // An empty router whose nodes, maps and lists come from `allocator` (the
    // server arena), with the default dispatcher and handler context of every
    // route. Cannot fail and takes no memory.
    [[nodiscard]] static Router init(std::pmr::memory_resource* allocator, Dispatcher dispatcher,
                                     HandlerContext handler = {}) noexcept;

    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    Router(Router&&) noexcept = default;
    Router& operator=(Router&&) noexcept = default;

    // Adds a route for `method` on `path`; for Method::OTHER, `method_text`
    // (exact bytes, e.g. "PROPFIND") chooses the tree, otherwise it is unused.
    //
    // Pattern segments: ":name" matches any one segment and records it as
    // the parameter name; "*" matches any one segment, and the route also
    // answers the path that ends before it; a pattern whose last byte is '*'
    // takes any number of further segments. One leading and one trailing '/'
    // are ignored; "" and "/" are the root. Re-registering a pattern
    // replaces the route.
    //
    // The pattern text is referenced, not copied: it must outlive the router.
    // Errors: InvalidRoutePattern when a segment is empty (two slashes in a
    // row), and nothing has been added; OutOfMemory when the allocator runs
    // dry, and nodes made before the failure stay without a route.
    [[nodiscard]] Result<void> tryAdd(Method method, std::string_view path, Action action,
                                      const RouteConfig& config = {}, std::string_view method_text = {}) noexcept;
    // tryAdd, panicking with "failed to create route" on any error.
    void add(Method method, std::string_view path, Action action, const RouteConfig& config = {},
             std::string_view method_text = {}) noexcept;

    // One pair per method: tryX returns the error, X panics with
    // "failed to create route".
    [[nodiscard]] Result<void> tryGet(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::GET, path, action, config);
    }
    void get(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::GET, path, action, config);
    }
    [[nodiscard]] Result<void> tryHead(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::HEAD, path, action, config);
    }
    void head(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::HEAD, path, action, config);
    }
    [[nodiscard]] Result<void> tryPost(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::POST, path, action, config);
    }
    void post(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::POST, path, action, config);
    }
    [[nodiscard]] Result<void> tryPut(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::PUT, path, action, config);
    }
    void put(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::PUT, path, action, config);
    }
    [[nodiscard]] Result<void> tryPatch(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::PATCH, path, action, config);
    }
    void patch(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::PATCH, path, action, config);
    }
    [[nodiscard]] Result<void> tryDel(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::DELETE, path, action, config);
    }
    void del(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::DELETE, path, action, config);
    }
    [[nodiscard]] Result<void> tryOptions(std::string_view path, Action action,
                                          const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::OPTIONS, path, action, config);
    }
    void options(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::OPTIONS, path, action, config);
    }
    [[nodiscard]] Result<void> tryConnect(std::string_view path, Action action,
                                          const RouteConfig& config = {}) noexcept {
        return tryAdd(Method::CONNECT, path, action, config);
    }
    void connect(std::string_view path, Action action, const RouteConfig& config = {}) noexcept {
        add(Method::CONNECT, path, action, config);
    }

    // Adds one pattern to the tree under `root` (see tryAdd).
    [[nodiscard]] Result<void> addRoute(Part& root, std::string_view path, Action action,
                                        const RouteConfig& config) noexcept;

    // The middleware list of a route added with `config` under a router
    // whose list is `parent`. OutOfMemory when a merged list cannot be made.
    [[nodiscard]] Result<std::span<const Middleware>> mergeMiddleware(std::span<const Middleware> parent,
                                                                       const RouteConfig& config) noexcept;

    // The route for a request, or nullptr. `method_text` chooses the tree of
    // a Method::OTHER request; `path` is the path part of the target. Fills
    // `params` (empty on entry) with the parameter values and, on a match,
    // their names; empties it when the route has no names or nothing
    // matched. The result lives as long as the router. Allocates nothing.
    [[nodiscard]] const DispatchableAction* route(Method method, std::string_view method_text, std::string_view path,
                                                  params::Params& params) const noexcept;

    // Default handler context of every route.
    [[no_unique_address]] HandlerContext handler;
    // Default dispatcher of every route.
    Dispatcher dispatcher = nullptr;
    // The router-level middleware list, default empty; a route merges the
    // list in force when it is added. Must outlive the router.
    std::span<const Middleware> middlewares;

private:
    explicit Router(std::pmr::memory_resource* allocator) noexcept;

    // The tree of a named method; nullptr for OTHER, whose trees _other keeps by method text.
    [[nodiscard]] const Part* rootFor(Method method) const noexcept;
    [[nodiscard]] Part* rootFor(Method method) noexcept {
        return const_cast<Part*>(static_cast<const Router&>(*this).rootFor(method));
    }
    [[nodiscard]] Result<Part*> newPart() noexcept;

    Part _get;
    Part _put;
    Part _post;
    Part _head;
    Part _patch;
    Part _delete;
    Part _options;
    Part _connect;
    detail::PartMap _other;
    std::pmr::memory_resource* _allocator;
};

// The route for `path` in the tree under `root`, or nullptr; fills `params`
// as Router::route does.
[[nodiscard]] const DispatchableAction* getRoute(const Part& root, std::string_view path,
                                                 params::Params& params) noexcept;

}  // namespace tarvik::router
