#include <tarvik/router.hpp>

#include <algorithm>
#include <cstring>
#include <new>

#include <tarvik/assert.hpp>
#include <tarvik/memory.hpp>

namespace tarvik::router {

namespace {

constexpr std::size_t kInitialCapacity = 8;

// FNV-1a; 0 marks an empty slot, so no key hashes to it.
[[nodiscard]] std::uint64_t hashKey(std::string_view key) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h == 0 ? 1 : h;
}

// Strips one leading and then one trailing '/'.
[[nodiscard]] std::string_view stripSlashes(std::string_view path) noexcept {
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path;
}

// The segment of `path` that starts at `pos` (at most path.size()) and runs
// to the next '/' or the end; moves `pos` past it and its '/'. Walking with
// `pos <= path.size()` visits every segment, the empty one after a trailing
// '/' and the single empty segment of "" included; walking with
// `pos < path.size()` leaves those two out. Route matching calls it per
// segment, so it is inlined by force and searches the rest of the path with
// memchr, which needs no position check.
[[nodiscard, gnu::always_inline]] inline std::string_view nextSegment(std::string_view path,
                                                                      std::size_t& pos) noexcept {
    const std::string_view rest(path.data() + pos, path.size() - pos);
    const auto* slash = static_cast<const char*>(std::memchr(rest.data(), '/', rest.size()));
    const std::size_t len = slash == nullptr ? rest.size() : static_cast<std::size_t>(slash - rest.data());
    pos += len + 1;
    return {rest.data(), len};
}

// The number of parameter segments (":name") of a route pattern.
// InvalidRoutePattern for a pattern with an empty segment ("a//b"), which can
// only be a mistake. Every pattern but the root's ("" or "/") has segments, a
// one-byte one (":", "x") too.
[[nodiscard]] Result<std::size_t> countParams(std::string_view path) noexcept {
    if (path.empty() || path == "/") {
        return 0;
    }
    const std::string_view stripped = stripSlashes(path);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos <= stripped.size();) {
        const std::string_view segment = nextSegment(stripped, pos);
        if (segment.empty()) {
            return fail(Error::InvalidRoutePattern);
        }
        count += segment.starts_with(':') ? 1 : 0;
    }
    return count;
}

}  // namespace

namespace detail {

struct PartMap::Entry {
    std::string_view key;
    Part part;
};

// Slots and their hashes share one block: entries first, hashes behind them.
const Part* PartMap::find(std::string_view key) const noexcept {
    if (size_ == 0) {
        return nullptr;
    }
    const auto* hashes = reinterpret_cast<const std::uint64_t*>(entries_ + capacity_);
    const std::uint64_t h = hashKey(key);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        if (hashes[i] == 0) {
            return nullptr;
        }
        if (hashes[i] == h && entries_[i].key == key) {
            return &entries_[i].part;
        }
    }
}

Result<Part*> PartMap::findOrInsert(std::string_view key) noexcept {
    if (Part* found = const_cast<Part*>(find(key))) {
        return found;
    }
    // Grow before the table is 80 % full, so a probe always meets an empty slot.
    if ((size_ + 1) * 5 >= capacity_ * 4) {
        TRY(grow());
    }
    auto* hashes = reinterpret_cast<std::uint64_t*>(entries_ + capacity_);
    const std::uint64_t h = hashKey(key);
    const std::size_t mask = capacity_ - 1;
    std::size_t i = h & mask;
    while (hashes[i] != 0) {
        i = (i + 1) & mask;
    }
    hashes[i] = h;
    Entry* entry = ::new (&entries_[i]) Entry{key, Part::init(allocator_)};
    ++size_;
    return &entry->part;
}

Result<void> PartMap::grow() noexcept {
    static_assert(alignof(Entry) >= alignof(std::uint64_t) && sizeof(Entry) % alignof(std::uint64_t) == 0);
    const std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
    if (capacity > SIZE_MAX / (sizeof(Entry) + sizeof(std::uint64_t))) {
        return fail(Error::OutOfMemory);
    }
    const std::size_t bytes = capacity * (sizeof(Entry) + sizeof(std::uint64_t));
    auto* entries = static_cast<Entry*>(TRY(memory::tryAllocate(*allocator_, bytes, alignof(Entry))));
    auto* hashes = reinterpret_cast<std::uint64_t*>(entries + capacity);
    std::fill_n(hashes, capacity, 0);

    if (entries_ != nullptr) {
        const auto* old_hashes = reinterpret_cast<const std::uint64_t*>(entries_ + capacity_);
        for (std::size_t j = 0; j < capacity_; ++j) {
            if (old_hashes[j] == 0) {
                continue;
            }
            std::size_t i = old_hashes[j] & (capacity - 1);
            while (hashes[i] != 0) {
                i = (i + 1) & (capacity - 1);
            }
            hashes[i] = old_hashes[j];
            ::new (&entries[i]) Entry(entries_[j]);
        }
        allocator_->deallocate(entries_, capacity_ * (sizeof(Entry) + sizeof(std::uint64_t)), alignof(Entry));
    }
    entries_ = entries;
    capacity_ = capacity;
    return {};
}

}  // namespace detail

Router::Router(std::pmr::memory_resource* allocator) noexcept
    : _get(Part::init(allocator)), _put(Part::init(allocator)), _post(Part::init(allocator)),
      _head(Part::init(allocator)), _patch(Part::init(allocator)), _delete(Part::init(allocator)),
      _options(Part::init(allocator)), _connect(Part::init(allocator)), _other(allocator), _allocator(allocator) {}

Router Router::init(std::pmr::memory_resource* allocator, Dispatcher dispatcher, HandlerContext handler) noexcept {
    Router router(allocator);
    router.handler = handler;
    router.dispatcher = dispatcher;
    return router;
}

const Part* Router::rootFor(Method method) const noexcept {
    switch (method) {
        case Method::GET: return &_get;
        case Method::HEAD: return &_head;
        case Method::POST: return &_post;
        case Method::PUT: return &_put;
        case Method::PATCH: return &_patch;
        case Method::DELETE: return &_delete;
        case Method::OPTIONS: return &_options;
        case Method::CONNECT: return &_connect;
        case Method::OTHER: return nullptr;
    }
    return nullptr;
}

Result<void> Router::tryAdd(Method method, std::string_view path, Action action, const RouteConfig& config,
                            std::string_view method_text) noexcept {
    Part* root = rootFor(method);
    if (root == nullptr) {
        root = TRY(_other.findOrInsert(method_text));
    }
    return addRoute(*root, path, action, config);
}

void Router::add(Method method, std::string_view path, Action action, const RouteConfig& config,
                 std::string_view method_text) noexcept {
    if (!tryAdd(method, path, action, config, method_text)) {
        panic("failed to create route");
    }
}

Result<Part*> Router::newPart() noexcept {
    Part* part = TRY(memory::allocArray<Part>(*_allocator, 1));
    return ::new (part) Part(Part::init(_allocator));
}

Result<std::span<const Middleware>> Router::mergeMiddleware(std::span<const Middleware> parent,
                                                            const RouteConfig& config) noexcept {
    if (!config.middlewares) {
        return parent;
    }
    const std::span<const Middleware> own = *config.middlewares;
    const MiddlewareStrategy strategy = config.middleware_strategy.value_or(MiddlewareStrategy::append);
    if (strategy == MiddlewareStrategy::replace || parent.empty()) {
        return own;
    }
    Middleware* merged = TRY(memory::allocArray<Middleware>(*_allocator, parent.size() + own.size()));
    std::copy(parent.begin(), parent.end(), merged);
    std::copy(own.begin(), own.end(), merged + parent.size());
    return std::span<const Middleware>(merged, parent.size() + own.size());
}

Result<void> Router::addRoute(Part& root, std::string_view path, Action action, const RouteConfig& config) noexcept {
    // Refused before anything is touched.
    const std::size_t name_count = TRY(countParams(path));

    DispatchableAction record;
    record.data = config.data;
    record.handler = config.handler.value_or(handler);
    record.action = action;
    record.dispatcher = config.dispatcher != nullptr ? config.dispatcher : dispatcher;
    record.middlewares = TRY(mergeMiddleware(middlewares, config));

    if (path.empty() || path == "/") {
        root.action = record;
        return {};
    }

    std::string_view* names = nullptr;
    if (name_count > 0) {
        names = TRY(memory::allocArray<std::string_view>(*_allocator, name_count));
    }

    const std::string_view stripped = stripSlashes(path);
    Part* node = &root;
    std::size_t names_seen = 0;
    // No segment is empty here: those patterns were refused above.
    for (std::size_t pos = 0; pos <= stripped.size();) {
        const std::string_view segment = nextSegment(stripped, pos);
        if (segment.front() == ':') {
            names[names_seen++] = segment.substr(1);
            if (node->param_part == nullptr) {
                node->param_part = TRY(newPart());
            }
            node = node->param_part;
        } else if (segment == "*") {
            // The pattern /files/* also answers /files.
            if (!node->action) {
                node->action = record;
            }
            if (node->glob == nullptr) {
                node->glob = TRY(newPart());
            }
            node = node->glob;
        } else {
            node = TRY(node->parts.findOrInsert(segment));
        }
    }
    TARVIK_ASSERT(names_seen == name_count);

    if (name_count > 0) {
        node->param_names = std::span<const std::string_view>(names, name_count);
    }
    node->glob_all = path.back() == '*';
    node->action = record;
    return {};
}

const DispatchableAction* Router::route(Method method, std::string_view method_text, std::string_view path,
                                        params::Params& params) const noexcept {
    const Part* root = method == Method::OTHER ? _other.find(method_text) : rootFor(method);
    if (root == nullptr) {
        return nullptr;
    }
    return getRoute(*root, path, params);
}

const DispatchableAction* getRoute(const Part& root, std::string_view path, params::Params& params) noexcept {
    if (path == "/") {
        return root.action ? &*root.action : nullptr;
    }
    const std::string_view stripped = stripSlashes(path);
    const Part* node = &root;
    const Part* fallback = nullptr;

    const auto fallbackRoute = [&]() -> const DispatchableAction* {
        params.reset();
        return fallback != nullptr && fallback->action ? &*fallback->action : nullptr;
    };

    // A trailing empty segment is not walked: "a//" matches like "/a".
    for (std::size_t pos = 0; pos < stripped.size();) {
        const std::string_view segment = nextSegment(stripped, pos);
        // Tested before the segment is consumed: the fallback is the deepest
        // glob_all node passed with segments still left.
        if (node->glob_all) {
            fallback = node;
        }
        if (const Part* child = node->parts.find(segment)) {
            node = child;
        } else if (node->param_part != nullptr) {
            params.addValue(segment);
            node = node->param_part;
        } else if (node->glob != nullptr) {
            node = node->glob;
        } else {
            return fallbackRoute();
        }
    }

    if (!node->action) {
        return fallbackRoute();
    }
    if (node->param_names.empty()) {
        params.reset();
    } else {
        params.addNames(node->param_names);
    }
    return &*node->action;
}

}  // namespace tarvik::router
