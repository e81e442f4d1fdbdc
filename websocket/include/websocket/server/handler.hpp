#pragma once

#include <tarvik/websocket_handler.hpp>

// The handler type is fixed when the system is built: a build (the end-to-end
// test program's) may name its own with TARVIK_WEBSOCKET_HANDLER, declared in
// the header TARVIK_WEBSOCKET_HANDLER_HEADER; every source of that build sees
// the same type.
#if defined(TARVIK_WEBSOCKET_HANDLER_HEADER)
#include TARVIK_WEBSOCKET_HANDLER_HEADER
#endif

namespace tarvik::websocket::server {

// The WebSocket handler type of this server: one per connection record,
// called from the pool thread that runs the record's dispatch.
#if defined(TARVIK_WEBSOCKET_HANDLER)
using Handler = TARVIK_WEBSOCKET_HANDLER;
#else
using Handler = DummyWebsocketHandler;
#endif

}  // namespace tarvik::websocket::server
