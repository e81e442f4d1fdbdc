/*
 * Creates the server socket, configures it, binds it and starts listening. Each failing system
 * call is turned into an error through lastError.
 */
#include "listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <tarvik/blocking_mode.hpp>

namespace tarvik::server {

namespace {

// Length of the queue of completed connections waiting for accept; the kernel may cap it.
constexpr int kListenBacklog = 1024;

// Sets a boolean socket option to 1.
[[nodiscard]] Result<void> setIntOption(int fd, int level, int name) noexcept {
    int one = 1;
    if (::setsockopt(fd, level, name, &one, sizeof(one)) != 0) {
        return fail(lastError());
    }
    return {};
}

}  // namespace

Result<UniqueFd> openListener(const config::Config& cfg, std::uint32_t worker_count) noexcept {
    const auto addr = TRY(cfg.parseAddress());
    const bool unix_domain = cfg.isUnixAddress();
    // Every worker's event loop accepts on this socket and must never block in accept.
    constexpr int kType = SOCK_STREAM | SOCK_CLOEXEC | (blockingMode() ? 0 : SOCK_NONBLOCK);
    UniqueFd fd = TRY(UniqueFd::socket(addr.family(), kType, unix_domain ? 0 : IPPROTO_TCP));
    if (!unix_domain) {
        // Disables Nagle's algorithm so small writes are sent without delay; Unix-domain sockets
        // have no such option.
        TRY(setIntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY));
    }
    TRY(setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR));
    if (!unix_domain && worker_count > 1) {
        TRY(setIntOption(fd.get(), SOL_SOCKET, SO_REUSEPORT));
    }
    if (::bind(fd.get(), addr.get(), addr.len) != 0) {
        return fail(lastError());
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        return fail(lastError());
    }
    return fd;
}

}  // namespace tarvik::server
