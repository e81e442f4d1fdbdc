#pragma once

#include <cstddef>
#include <memory_resource>

#include <tarvik/arena.hpp>
#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/error.hpp>
#include <websocket/server/conn_manager.hpp>

namespace tarvik::websocket::server {

// Prebuilt frames the dispatch writes as they are.
// Close, status 1000.
inline constexpr std::byte CLOSE_NORMAL[] = {std::byte{0x88}, std::byte{0x02}, std::byte{0x03}, std::byte{0xE8}};
// Close, status 1002.
inline constexpr std::byte CLOSE_PROTOCOL_ERROR[] = {std::byte{0x88}, std::byte{0x02}, std::byte{0x03},
                                                     std::byte{0xEA}};
// Pong with no payload, the answer to an empty ping.
inline constexpr std::byte EMPTY_PONG[] = {std::byte{0x8A}, std::byte{0x00}};

// The message dispatch of one readable event on a record that has a reader:
// reads the socket once, answers control frames and hands text and binary
// messages to the record's handler. The caller holds the record's `cleanup`
// (NonBlockingBase::_dataAvailable does); a pool thread. true keeps the
// connection; false asks the caller to close it (the reply to a close frame
// may already have closed it). Errors are logged here.
[[nodiscard]] bool handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator,
                                    FixedBufferResource& scratch) noexcept;
// As handleClientData without the log; the write error of a reply.
[[nodiscard]] Result<bool> _handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator,
                                             FixedBufferResource& scratch) noexcept;

}  // namespace tarvik::websocket::server
