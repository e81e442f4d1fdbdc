/*
 * Writes a socket address as text into a buffer the caller provides, for log lines. IPv4 gives
 * "host:port", IPv6 gives "[host]:port", a Unix socket gives its path, and any other family gives
 * "unknown". The returned view points into `out` and is cut to its size.
 */
#include <websocket/server/peer_address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace tarvik::websocket::server {

std::string_view formatAddress(const config::SocketAddress& a, std::span<char> out) noexcept {
    // INET6_ADDRSTRLEN is large enough for the text form of either address family.
    char host[INET6_ADDRSTRLEN] = {};
    fmt::format_to_n_result<char*> r{out.data(), 0};
    switch (a.family()) {
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
            r = fmt::format_to_n(out.data(), out.size(), "{}:{}", host, ntohs(in->sin_port));
            break;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
            r = fmt::format_to_n(out.data(), out.size(), "[{}]:{}", host, ntohs(in6->sin6_port));
            break;
        }
        case AF_UNIX: {
            const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
            // The path length is the address length minus the family field. A length no larger
            // than that field gives an empty path.
            const std::size_t path_max = a.len > sizeof(sa_family_t) ? a.len - sizeof(sa_family_t) : 0;
            // strnlen is bounded, so a path with no terminating NUL is not read past its limit.
            const std::string_view path(un->sun_path, ::strnlen(un->sun_path, std::min(path_max, sizeof(un->sun_path))));
            r = fmt::format_to_n(out.data(), out.size(), "{}", path);
            break;
        }
        default: r = fmt::format_to_n(out.data(), out.size(), "unknown"); break;
    }
    // format_to_n reports the full length even when it cuts the output, so the min keeps the view
    // inside `out`.
    return {out.data(), std::min(r.size, out.size())};
}

}  // namespace tarvik::websocket::server
