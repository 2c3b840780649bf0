// A WebSocket peer on 127.0.0.1 that the test scripts byte by byte: it can answer the upgrade
// right or wrong, send any frame (masked, oversized, fragmented, invalid) or raw bytes, read and
// unmask the client's frames, drop the connection with a FIN or a RST, or keep quiet. Plain TCP or
// TLS (OpenSSL, with a certificate the test made). Each connection runs the script on its own
// thread; the server stops accepting after `max_connections` or `lifetime`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvix::testing {

struct ClientFrame {
    bool fin = true;
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
};

class WsPeer {
public:
    // The upgrade request's head (request line and headers, up to the blank line), or "" on EOF.
    std::string read_request();
    // The standard 101 answer for the request's key, plus `extra` bytes in the same write.
    bool accept(const std::string& request, std::string_view extra = {});
    static std::string accept_value(std::string_view key);
    static std::string header(const std::string& head, std::string_view name);

    bool write(std::string_view bytes);
    // A server frame: never masked unless asked to.
    static std::string frame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = false,
                             uint8_t rsv = 0);
    bool send_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
        return write(frame(opcode, payload, fin));
    }
    // The client's next frame within the time-out.
    std::optional<ClientFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Whether the client closed its side (read gives EOF) within the time-out.
    bool wait_eof(std::chrono::milliseconds timeout);
    void close_fin();
    void close_rst();

    int fd = -1;
    void* ssl = nullptr;  // SSL*
    std::string buffered;

private:
    long recv_some(char* buf, std::size_t n, std::chrono::milliseconds timeout);
};

class RawWsServer {
public:
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };
    using Script = std::function<void(WsPeer&)>;

    // `serial`: run each connection's script on the accepting thread, one after the other (for
    // drivers that open thousands of connections).
    explicit RawWsServer(Script script, std::optional<Tls> tls = std::nullopt, int max_connections = 1,
                         std::chrono::seconds lifetime = std::chrono::seconds(20), bool serial = false);
    ~RawWsServer();
    RawWsServer(const RawWsServer&) = delete;
    RawWsServer& operator=(const RawWsServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1",
                    std::string_view target = "/ws") const;
    // Waits for every connection script to finish.
    void join();

private:
    void run(int max_connections, std::chrono::seconds lifetime);
    void serve(int fd);

    Script script_;
    std::optional<Tls> tls_;
    void* ctx_ = nullptr;  // SSL_CTX*
    int listen_fd_ = -1;
    int port_ = 0;
    bool serial_ = false;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> peers_;
};

// A throw-away CA and a server certificate signed by it (openssl command line), in `dir`.
struct TestCerts {
    std::string ca_file, cert_file, key_file;
    bool ok = false;
    std::string error;
};
TestCerts make_test_certs(const std::string& dir, const std::string& subject_alt_names);

}  // namespace kelvix::testing
