/*
 * Checks formatAddress and the PeerAddress formatter on IPv4, IPv6, Unix and unknown families,
 * using helpers that fill a SocketAddress's storage and length by hand. Also checks that the text
 * is cut to fit the caller's buffer.
 */
#include <websocket/server/peer_address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarvik::websocket::server {
namespace {

config::SocketAddress ipv6(const char* text, std::uint16_t port) {
    config::SocketAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
    a.len = sizeof(sockaddr_in6);
    return a;
}

// With count_path false, len covers only the family field, so the address carries no path and is
// expected to format as empty text, even though sun_path holds one.
config::SocketAddress unixPath(const char* path, bool count_path = true) {
    config::SocketAddress a;
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    un->sun_family = AF_UNIX;
    std::strcpy(un->sun_path, path);
    a.len = sizeof(sa_family_t) + (count_path ? std::strlen(path) : 0);
    return a;
}

TEST(PeerAddress, FormatsEachFamily) {
    struct Case {
        const char* name;
        config::SocketAddress address;
        std::string text;
    };
    config::SocketAddress other;
    // AF_PACKET stands for a family the formatter does not name, so it prints unknown.
    other.storage.ss_family = AF_PACKET;
    const Case cases[] = {
        {"ipv4", config::SocketAddress::ipv4(0x7F000001, 6969), "127.0.0.1:6969"},
        {"ipv6", ipv6("::1", 443), "[::1]:443"},
        {"unix", unixPath("/tmp/ws.sock"), "/tmp/ws.sock"},
        {"unnamed unix", unixPath("/tmp/ws.sock", false), ""},
        {"other family", other, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[128];
        EXPECT_EQ(formatAddress(c.address, out), c.text);
        // Both paths must give the same text; the fmt formatter adds nothing around it.
        EXPECT_EQ(fmt::format("({})", PeerAddress{c.address}), "(" + c.text + ")");
    }
}

TEST(PeerAddress, TruncatesToTheBuffer) {
    char out[5];
    // The output is a prefix of the full text, cut to the span's length: five characters here, and
    // nothing for a zero-length span.
    EXPECT_EQ(formatAddress(config::SocketAddress::ipv4(0x7F000001, 6969), out), "127.0");
    char none[1];
    EXPECT_EQ(formatAddress(config::SocketAddress::ipv4(0x7F000001, 6969), std::span<char>(none, 0)), "");
}

}  // namespace
}  // namespace tarvik::websocket::server
