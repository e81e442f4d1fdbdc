/*
 * Turns the configured address into a SocketAddress: an IP host and port, a Unix socket path, or
 * an already built SocketAddress, each held as one alternative of a variant. It also supplies
 * default worker and thread-pool counts when none are set.
 */
#include <tarvik/config.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

namespace tarvik::config {

namespace {

// sun_path holds 108 bytes, the terminating zero included.
constexpr std::size_t kMaxUnixPath = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

// A sockaddr_in is built inside the generic storage, with the port and address converted from host
// to network byte order.
SocketAddress SocketAddress::ipv4(std::uint32_t host_order_addr, std::uint16_t port) noexcept {
    SocketAddress out;
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(host_order_addr);
    out.len = sizeof(sockaddr_in);
    return out;
}

Config::AddressConfig Config::AddressConfig::all(std::uint16_t port) noexcept {
    return AddressConfig{SocketAddress::ipv4(INADDR_ANY, port)};
}

bool Config::isUnixAddress() const noexcept {
    // Index 1 counts as Unix outright; for a stored SocketAddress, its address family decides.
    switch (address.value.index()) {
        case 0: return false;
        case 1: return true;
        default: return std::get<SocketAddress>(address.value).family() == AF_UNIX;
    }
}

Result<SocketAddress> Config::parseAddress() const noexcept {
    if (const auto* ip = std::get_if<IpAddress>(&address.value)) {
        SocketAddress out;
        auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
        // IPv4 is tried first. If the host does not parse, the storage is cleared and IPv6 is
        // tried, so a host such as ::1 ends up as a sockaddr_in6.
        if (::inet_pton(AF_INET, ip->host.c_str(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(ip->port);
            out.len = sizeof(sockaddr_in);
            return out;
        }
        out = SocketAddress{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (::inet_pton(AF_INET6, ip->host.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(ip->port);
            out.len = sizeof(sockaddr_in6);
            return out;
        }
        return fail(Error::InvalidIPAddressFormat);
    }
    if (const auto* un = std::get_if<AddressConfig::Unix>(&address.value)) {
        // A stale socket (or any file) at the path would make bind fail.
        ::unlink(un->path.c_str());
        // The path must leave room for the terminating zero inside sun_path.
        if (un->path.size() > kMaxUnixPath) {
            return fail(Error::NameTooLong);
        }
        SocketAddress out;
        auto* sun = reinterpret_cast<sockaddr_un*>(&out.storage);
        sun->sun_family = AF_UNIX;
        std::memcpy(sun->sun_path, un->path.data(), un->path.size());
        sun->sun_path[un->path.size()] = '\0';
        // The length covers the family field, the path and its zero byte; for example, a 10-byte
        // path gives offsetof(sun_path) + 11.
        out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + un->path.size() + 1);
        return out;
    }
    return std::get<SocketAddress>(address.value);
}

// Defaults to 1 worker when no count is set, and threadPoolCount defaults to 32.
std::uint32_t Config::workerCount() const noexcept { return workers.count.value_or(1); }

std::uint32_t Config::threadPoolCount() const noexcept { return thread_pool.count.value_or(32); }

}  // namespace tarvik::config
