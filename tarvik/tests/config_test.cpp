/*
 * Tests the configuration record: defaults are applied by the accessors and not stored in it, each
 * address form is turned into a SocketAddress by parseAddress, and Unix socket paths are
 * length-checked with any file already at the path removed. The local render helper turns a parsed
 * address back into text, so each case compares against a plain string. The Unix tests create
 * files in a fresh temporary directory and then check on disk what parseAddress did.
 */
#include <tarvik/config.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarvik::config {
namespace {

// Chooses the sockaddr layout by family: IPv4 becomes host:port, IPv6 puts the host in brackets,
// and anything else is read as a Unix path. Ports are turned from network byte order with ntohs.
std::string render(const SocketAddress& a) {
    // INET6_ADDRSTRLEN is large enough for the text of either IP family.
    char host[INET6_ADDRSTRLEN] = {};
    if (a.family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    // Any family other than the two IP ones is taken as AF_UNIX, and sun_path is copied up to its
    // terminating zero.
    return reinterpret_cast<const sockaddr_un*>(&a.storage)->sun_path;
}

TEST(Config, DefaultsApplyAtUse) {
    Config cfg;
    // With nothing set, the address resolves to loopback port 5882, but only once parseAddress is
    // called.
    EXPECT_EQ(render(cfg.parseAddress().value()), "127.0.0.1:5882");
    EXPECT_FALSE(cfg.isUnixAddress());
    EXPECT_EQ(cfg.workerCount(), 1u);
    EXPECT_EQ(cfg.threadPoolCount(), 32u);
    EXPECT_FALSE(cfg.workers.max_conn.has_value());  // the record never holds defaults
    EXPECT_FALSE(cfg.websocket.compression);
    EXPECT_TRUE(cfg.websocket.compression_retain_writer);

    // An explicit 0 comes back as 0 and is not replaced by the default of 1.
    cfg.workers.count = 0;
    cfg.thread_pool.count = 4;
    EXPECT_EQ(cfg.workerCount(), 0u);
    EXPECT_EQ(cfg.threadPoolCount(), 4u);
}

TEST(Config, AddressForms) {
    struct Row {
        const char* name;
        Config::AddressConfig address;
        Result<std::string> want;
        bool unix_domain;
    };
    // Each row pairs an address form with the text render must give, or the error expected; none
    // of the IP forms counts as Unix.
    const Row rows[] = {
        {"all", Config::AddressConfig::all(6969), std::string("0.0.0.0:6969"), false},
        {"ipv4", {Config::IpAddress{"10.1.2.3", 80}}, std::string("10.1.2.3:80"), false},
        {"ipv6", {Config::IpAddress{"::1", 8080}}, std::string("[::1]:8080"), false},
        {"name", {Config::IpAddress{"localhost", 80}}, fail(Error::InvalidIPAddressFormat), false},
        {"garbage", {Config::IpAddress{"1.2.3", 80}}, fail(Error::InvalidIPAddressFormat), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config cfg;
        cfg.address = row.address;
        EXPECT_EQ(cfg.isUnixAddress(), row.unix_domain);
        auto got = cfg.parseAddress();
        // ASSERT stops the row here, so got.error() and *row.want are never read on the wrong side
        // of a Result.
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            EXPECT_EQ(render(*got), *row.want);
        } else {
            EXPECT_EQ(got.error(), row.want.error());
        }
    }
}

std::string tempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tarvik-config-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir != nullptr ? std::string(dir) : std::string("/tmp");
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(Config, UnixPathRemovesStaleFileAndBoundsLength) {
    std::string dir = tempDir();
    std::string path = dir + "/sock";
    touch(path);
    Config cfg;
    cfg.address = {Config::AddressConfig::Unix{path}};
    EXPECT_TRUE(cfg.isUnixAddress());
    auto addr = cfg.parseAddress();
    ASSERT_TRUE(addr);
    // parseAddress removes whatever file already sits at a Unix path.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(render(*addr), path);

    // 107 bytes fit with the terminating zero; 108 do not, and the file at
    // the too-long path is still removed first.
    std::string base = dir + "/";
    // Padding after dir plus the slash gives paths of exactly 107 and 108 bytes. With a base such
    // as /tmp/tarvik-config-abc123/ (26 bytes), 81 'a' or 82 'b' characters are appended.
    std::string p107 = base + std::string(107 - base.size(), 'a');
    std::string p108 = base + std::string(108 - base.size(), 'b');
    ASSERT_EQ(p107.size(), 107u);
    cfg.address = {Config::AddressConfig::Unix{p107}};
    EXPECT_TRUE(cfg.parseAddress());
    touch(p108);
    cfg.address = {Config::AddressConfig::Unix{p108}};
    auto too_long = cfg.parseAddress();
    ASSERT_FALSE(too_long);
    // The length check fails with NameTooLong, not a generic error.
    EXPECT_EQ(too_long.error(), Error::NameTooLong);
    EXPECT_FALSE(exists(p108));
    ::rmdir(dir.c_str());
}

// A ready SocketAddress is used as it stands: its AF_UNIX family makes it count as Unix, but
// unlike the path form, parsing leaves the file at its path in place.
TEST(Config, ReadyUnixAddressCountsAsUnixAndIsNotCleared) {
    std::string dir = tempDir();
    std::string path = dir + "/ready";
    touch(path);
    SocketAddress ready;
    auto* sun = reinterpret_cast<sockaddr_un*>(&ready.storage);
    sun->sun_family = AF_UNIX;
    std::snprintf(sun->sun_path, sizeof(sun->sun_path), "%s", path.c_str());
    // len covers the whole sockaddr_un, not just the used part of the path.
    ready.len = sizeof(sockaddr_un);
    Config cfg;
    cfg.address = {ready};
    EXPECT_TRUE(cfg.isUnixAddress());
    EXPECT_TRUE(cfg.parseAddress());
    EXPECT_TRUE(exists(path));
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarvik::config
