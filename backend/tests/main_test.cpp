// Compiles every declaration of the application module; starts no server.
#include "main.hpp"

#include <gtest/gtest.h>

#include <tarvik/config.hpp>

#include <boost/describe/members.hpp>

#include <netinet/in.h>

#include <cstring>
#include <type_traits>

namespace {

TEST(Backend, TestRunner) {
    tarvik::Result<void> (*entry)() noexcept = &backend::main;
    tarvik::Result<void> (*serve)(tarvik::Server&, const tarvik::config::Config&) noexcept = &backend::serve;
    EXPECT_NE(serve, nullptr);
    tarvik::Result<void> (*handler)(tarvik::request::Request&, tarvik::response::Response&) noexcept = &backend::index;
    EXPECT_NE(entry, nullptr);
    EXPECT_NE(handler, nullptr);
    EXPECT_EQ(backend::kPort, 6969);
    using Members = boost::describe::describe_members<backend::Status, boost::describe::mod_public>;
    static_assert(boost::mp11::mp_size<Members>::value == 1);
    EXPECT_EQ(backend::Status{"OK"}.status, "OK");
}

TEST(Backend, PublicServerHasFiniteDeadlines) {
    // Every interface on 6969: one remote peer must not be able to hold a
    // connection slot for longer than these deadlines.
    const tarvik::config::Config config = backend::configuration();
    const auto* addr = std::get_if<tarvik::config::SocketAddress>(&config.address.value);
    ASSERT_NE(addr, nullptr);
    const auto want = tarvik::config::SocketAddress::ipv4(INADDR_ANY, backend::kPort);
    ASSERT_EQ(addr->len, want.len);
    EXPECT_EQ(std::memcmp(&addr->storage, &want.storage, want.len), 0);
    ASSERT_TRUE(config.timeout.request.has_value());
    ASSERT_TRUE(config.timeout.keepalive.has_value());
    EXPECT_EQ(*config.timeout.request, backend::kRequestTimeout);
    EXPECT_EQ(*config.timeout.keepalive, backend::kKeepaliveTimeout);
    // A request within 30 s of accept, an idle kept-alive connection at most 75 s.
    EXPECT_GT(*config.timeout.request, 0u);
    EXPECT_LE(*config.timeout.request, 30u);
    EXPECT_GT(*config.timeout.keepalive, 0u);
    EXPECT_LE(*config.timeout.keepalive, 75u);
    // Everything else stays at the library's defaults.
    EXPECT_FALSE(config.timeout.request_count.has_value());
    EXPECT_FALSE(config.workers.max_conn.has_value());
}

}  // namespace
