// End-to-end test program: a real HTTP worker (its event loop and pool
// threads) serving WebSocket connections that this program upgraded itself.
//
// It listens on 127.0.0.1 (an ephemeral port, printed as "port <n>"),
// answers each client's opening handshake (negotiating permessage-deflate
// when offered), and hands the socket to the worker the way an upgrade step
// would: a connection record in the worker's WebSocket connection manager, an
// entry watched with one-shot read interest. Each connection gets a serial
// at accept, 1 for the first, which its 101 answer carries in the header
// "Probe-Connection"; every message the WebSocket handler receives is
// reported as "message <serial> <length> <sha1>". Serials are never reused,
// so a report cannot be taken for another connection's, whatever ports the
// kernel hands out. It ends when its standard input closes.
//
//   ws_probe [--max-message-size N] [--threads N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/uuid/detail/sha1.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tarvik/tarvik.hpp>
#include <tarvik/worker/non_blocking.hpp>
#include <websocket/server/server.hpp>

#include "reporting_handler.hpp"

namespace {

std::mutex g_out_mut;  // guards: standard output

void say(const std::string& line) {
    std::scoped_lock lock(g_out_mut);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string sha1Hex(const void* data, std::size_t n) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(data, n);
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    char out[41];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(out + 8 * i, 9, "%08x", d[i]);
    }
    return std::string(out, 40);
}

std::string sha1Base64(std::string_view text) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    unsigned char raw[20];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            raw[4 * i + j] = static_cast<unsigned char>(d[i] >> (24 - 8 * j));
        }
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < sizeof(raw); i += 3) {
        const unsigned v = (raw[i] << 16) | ((i + 1 < sizeof(raw) ? raw[i + 1] : 0) << 8) |
                           (i + 2 < sizeof(raw) ? raw[i + 2] : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < sizeof(raw) ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < sizeof(raw) ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

struct Upgrade {
    std::string key;
    bool deflate = false;                      // the client offered permessage-deflate
    bool server_no_context_takeover = false;   // ... and asked the server not to keep its window
};

// Reads the request head (blocking, at most 8 KiB) and picks out what the
// answer needs. None when it is not a WebSocket upgrade.
std::optional<Upgrade> readUpgrade(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || head.size() > 8192) {
            return std::nullopt;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.size() != head.find("\r\n\r\n") + 4) {
        return std::nullopt;  // the client must wait for the answer before it sends frames
    }
    Upgrade up;
    std::string_view rest(head);
    rest.remove_prefix(rest.find("\r\n") + 2);
    while (!rest.empty()) {
        const std::size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "sec-websocket-key") {
            up.key = std::string(value);
        } else if (name == "sec-websocket-extensions") {
            // Only the first offer matters here; its parameters follow ';'.
            std::string offers = lower(value);
            const std::string first = offers.substr(0, offers.find(','));
            if (trim(first.substr(0, first.find(';'))) == "permessage-deflate") {
                up.deflate = true;
                up.server_no_context_takeover = first.find("server_no_context_takeover") != std::string::npos;
            }
        }
    }
    if (up.key.empty()) {
        return std::nullopt;
    }
    return up;
}

bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 512) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

namespace tarvik::peer {

Result<void> ReportingHandler::clientMessage(std::span<const std::byte> message) noexcept {
    say("message " + std::to_string(id) + " " + std::to_string(message.size()) + " " +
        sha1Hex(message.data(), message.size()));
    return {};
}

}  // namespace tarvik::peer

int main(int argc, char** argv) {
    using namespace tarvik;
    config::Config cfg;
    cfg.thread_pool.count = 4;
    cfg.websocket.compression = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        const auto value = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--max-message-size") {
            cfg.websocket.max_message_size = value;
        } else if (opt == "--threads") {
            cfg.thread_pool.count = static_cast<std::uint16_t>(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    Server server;
    if (!server.init(std::pmr::new_delete_resource(), cfg)) {
        std::fprintf(stderr, "server init failed\n");
        return 1;
    }
    auto worker = std::make_unique<worker::NonBlocking>();
    if (!worker->init(std::pmr::new_delete_resource(), server.requestHandler(), server._websocket_state, cfg)) {
        std::fprintf(stderr, "worker init failed\n");
        return 1;
    }
    // The worker's own listening socket (HTTP; nobody connects to it).
    const int http_listener = listenLoopback();
    std::counting_semaphore<> ready(0);
    std::thread loop([&] { worker->run(http_listener, ready); });
    ready.acquire();

    const int listener = listenLoopback();
    say("port " + std::to_string(portOf(listener)));

    // Entries stay until the worker is gone: a job leaves its entry alone.
    std::vector<std::unique_ptr<worker::Conn>> entries;
    std::uint64_t last_serial = 0;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) {
                break;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        config::SocketAddress peer;
        peer.len = sizeof(peer.storage);
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.len, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        timeval limit{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const std::uint64_t serial = ++last_serial;
        const std::optional<Upgrade> up = readUpgrade(fd);
        if (!up) {
            (void)writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(fd);
            continue;
        }
        // The layer inflates every message with a fresh window, so a client
        // must not keep its window between messages: client_no_context_takeover
        // is always part of the answer. The server never compresses.
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             sha1Base64(up->key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11") +
                             "\r\nProbe-Connection: " + std::to_string(serial) + "\r\n";
        if (up->deflate) {
            answer += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover";
            if (up->server_no_context_takeover) {
                answer += "; server_no_context_takeover";
            }
            answer += "\r\n";
        }
        answer += "\r\n";
        if (!writeAll(fd, answer) || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            ::close(fd);
            continue;
        }
        // The hand-over: a record in the WebSocket connection manager, an
        // entry for the worker's event set, one-shot read interest.
        auto added = worker->websocket->worker.conn_manager.add(fd, peer);
        if (!added) {
            ::close(fd);
            continue;
        }
        websocket::server::HandlerConn& hc = **added;
        hc.handler->id = serial;
        if (!up->deflate) {
            hc.compression.reset();
        }
        auto entry = std::make_unique<worker::Conn>(hc, 1);
        if (!worker->loop.monitorReadOneShot(*entry)) {
            (void)hc.conn.close();
            worker->websocket->cleanupConn(hc);
            continue;
        }
        entries.push_back(std::move(entry));
    }

    ::close(listener);
    worker->stop();
    loop.join();
    worker->deinit();
    worker.reset();
    entries.clear();
    ::close(http_listener);
    server.deinit();
    say("bye");
    return 0;
}
