/*
 * Maps the server configuration's websocket group onto the WebSocket layer's config.
 */
#include "websocket_config.hpp"

namespace tarvik::server {

websocket::server::Config websocketConfig(const config::Config& cfg) noexcept {
    websocket::server::Config ws;
    ws.max_message_size = cfg.websocket.max_message_size;
    ws.handshake.max_size = 0;
    ws.handshake.max_headers = 0;
    ws.handshake.count = 0;
    ws.buffers = {.small_size = 0, .small_pool = 0, .large_size = 0, .large_pool = 0};
    // Without the flag, the compression field is left at its default.
    if (cfg.websocket.compression) {
        ws.compression = websocket::Compression{
            .write_threshold = cfg.websocket.compression_write_treshold,
            .retain_write_buffer = cfg.websocket.compression_retain_writer,
        };
    }
    return ws;
}

}  // namespace tarvik::server
