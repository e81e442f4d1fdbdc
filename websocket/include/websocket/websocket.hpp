#pragma once

// The WebSocket layer: frame reading and writing, control frames and message
// dispatch for connections handed over by the HTTP workers.
namespace tarvik::websocket {}
