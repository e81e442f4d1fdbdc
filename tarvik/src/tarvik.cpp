#include <tarvik/tarvik.hpp>

namespace tarvik {

// PLACEHOLDER until request dispatch lands.
void Server::handleRequest(worker::HTTPConn& conn, std::span<std::byte> thread_buf) noexcept {
    (void)conn;
    (void)thread_buf;
}

}  // namespace tarvik
