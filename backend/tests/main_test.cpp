// Compiles every declaration of the application module; starts no server.
#include "main.hpp"

#include <gtest/gtest.h>

#include <boost/describe/members.hpp>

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

}  // namespace
