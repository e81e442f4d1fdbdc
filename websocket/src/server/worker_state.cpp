/*
 * Builds the resources a worker shares, the handshake pool and the buffer provider, from the
 * configuration, using defaults for unset values. If the provider fails to start, the UnlessBuilt
 * guard frees the handshake pool. The configuration is stored only after both parts succeed.
 */
#include <websocket/server/worker_state.hpp>

#include <algorithm>

#include <tarvik/unless_built.hpp>

namespace tarvik::websocket::server {

namespace {

constexpr std::uint64_t kDefaultHandshakeCount = 32;
constexpr std::uint64_t kDefaultHandshakeSize = 1024;
constexpr std::uint64_t kDefaultMaxHeaders = 10;
constexpr std::uint64_t kDefaultMaxResHeaders = 2;
constexpr std::uint16_t kDefaultLargePool = 8;

}  // namespace

Result<void> WorkerState::init(std::pmr::memory_resource* allocator, const Config& cfg) noexcept {
    const auto& hs = cfg.handshake;
    handshake_pool = TRY(handshake::Pool::init(allocator, hs.count.value_or(kDefaultHandshakeCount),
                                                hs.max_size.value_or(kDefaultHandshakeSize),
                                                hs.max_headers.value_or(kDefaultMaxHeaders),
                                                hs.max_res_headers.value_or(kDefaultMaxResHeaders)));
    bool built = false;
    // This runs on scope exit unless `built` was set, so only a failure after the pool was made
    // releases it.
    const UnlessBuilt release_handshakes(built, [this] {
        handshake_pool->deinit();
        handshake_pool = nullptr;
    });
    const std::uint64_t max_message = cfg.max_message_size.value_or(DEFAULT_MAX_MESSAGE_SIZE);
    // By default the large size is twice the small size, capped at the maximum message size. For
    // example, small 4096 and max 65536 give 8192, while max 6000 gives 6000.
    const std::uint64_t large_size =
        cfg.buffers.large_size
            ? *cfg.buffers.large_size
            : std::min(cfg.buffers.small_size.value_or(DEFAULT_BUFFER_SIZE) * 2, max_message);
    const buffer::Config provider_config{
        .count = cfg.buffers.large_pool.value_or(kDefaultLargePool),
        .size = large_size,
        .max = max_message,
    };
    TRY(buffer_provider.init(allocator, provider_config));
    config = cfg;
    built = true;
    return {};
}

void WorkerState::deinit() noexcept {
    // The null check makes deinit harmless after a failed init or a second call.
    if (handshake_pool != nullptr) {
        handshake_pool->deinit();
        handshake_pool = nullptr;
    }
    buffer_provider.deinit();
}

}  // namespace tarvik::websocket::server
