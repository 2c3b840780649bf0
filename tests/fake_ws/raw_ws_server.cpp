/*
 * A minimal scripted WebSocket server for tests on a loopback port. The constructor binds a
 * system-chosen port and starts an acceptor thread. Each accepted connection gets a WsPeer, after
 * a TLS handshake when TLS is configured, and is handed to the test's script. The script runs on
 * the acceptor thread in serial mode, otherwise on its own thread. WsPeer keeps unread bytes in
 * buffered, so read_request, read_frame and wait_eof share one byte stream and each consumes only
 * what it parsed. frame builds raw frames for a script to send, and make_test_certs runs openssl
 * to make a CA and a server certificate.
 */
#include "tests/fake_ws/raw_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kelvix::testing {

namespace {

// Retries poll when a signal interrupts it and returns poll's result: 0 is a time-out and a
// negative value an error.
int wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// Returns -2 on a time-out and 0 on end of stream or any read error, otherwise the byte count.
// With TLS, bytes already decrypted inside SSL are read without polling, because the socket may
// have nothing new while SSL_pending is nonzero.
long WsPeer::recv_some(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
    SSL* s = static_cast<SSL*>(ssl);
    if (!(s && SSL_pending(s) > 0) && wait_readable(fd, timeout) <= 0) return -2;  // time-out
    if (s) {
        int r = SSL_read(s, buf, static_cast<int>(n));
        return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
}

std::string WsPeer::read_request() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads until a blank line ends the HTTP head, for at most five seconds. The result is empty
    // on a time-out or a closed connection.
    while (buffered.find("\r\n\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        char buf[4096];
        long n = recv_some(buf, sizeof buf, left);
        if (n <= 0) return {};
        buffered.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = buffered.find("\r\n\r\n") + 4;
    std::string head = buffered.substr(0, end);
    // Bytes after the head, such as a frame the client sent right away, stay in buffered for
    // read_frame.
    buffered.erase(0, end);
    return head;
}

// Scans the lines after the request line for a header name that matches case-insensitively and is
// followed directly by a colon, so a longer name starting with the same letters does not match.
// Leading spaces are stripped from the value, and the result is empty when the header is absent.
std::string WsPeer::header(const std::string& head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t e = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, e - pos - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos && strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) == 0 &&
            colon == name.size()) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
        pos = e;
    }
    return {};
}

// Appends the handshake's fixed GUID to the client key, hashes with SHA-1 and base64-encodes the
// 20-byte digest. EVP_EncodeBlock writes 28 characters plus a NUL, which the 32-byte buffer holds,
// and the string is then cut to the returned length.
std::string WsPeer::accept_value(std::string_view key) {
    std::string s(key);
    s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::string out(32, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// extra is sent in the same write right after the 101 response, so a script can put frames or
// other bytes directly behind the handshake.
bool WsPeer::accept(const std::string& request, std::string_view extra) {
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_value(header(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
    resp += extra;
    return write(resp);
}

// Loops because send and SSL_write may write only part of the data. MSG_NOSIGNAL makes a closed
// peer give a false return instead of raising SIGPIPE.
bool WsPeer::write(std::string_view bytes) {
    SSL* s = static_cast<SSL*>(ssl);
    while (!bytes.empty()) {
        long n = s ? SSL_write(s, bytes.data(), static_cast<int>(bytes.size()))
                   : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Encodes whatever header bits the caller asks for, valid or not. The length takes 7 bits below
// 126, then 126 plus two bytes up to 65535, else 127 plus eight bytes; for example, a 300-byte
// payload gives 0x7E, 0x01, 0x2C.
std::string WsPeer::frame(uint8_t opcode, std::string_view payload, bool fin, bool mask, uint8_t rsv) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
    uint8_t m = mask ? 0x80 : 0;
    std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(m | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(m | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(m | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    // A fixed mask key of 1, 2, 3, 4 keeps masked output predictable; each payload byte is XORed
    // with key[i mod 4].
    const char key[4] = {1, 2, 3, 4};
    if (mask) out.append(key, 4);
    std::size_t start = out.size();
    out.append(payload);
    if (mask)
        for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
    return out;
}

// Returns a frame only once its header, mask key and whole payload are buffered, otherwise reads
// more until the deadline. Gives nullopt on a time-out or a closed connection; bytes of a
// following frame stay buffered.
std::optional<ClientFrame> WsPeer::read_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string& b = buffered;
        if (b.size() >= 2) {
            std::size_t h = 2;
            uint64_t len = static_cast<uint8_t>(b[1]) & 0x7F;
            bool masked = (static_cast<uint8_t>(b[1]) & 0x80) != 0;
            bool have = true;
            if (len == 126) {
                have = b.size() >= 4;
                if (have) len = (uint64_t(uint8_t(b[2])) << 8) | uint8_t(b[3]);
                h = 4;
            } else if (len == 127) {
                have = b.size() >= 10;
                if (have) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(b[2 + i]);
                }
                h = 10;
            }
            // For example, a masked 5-byte payload needs 2 + 4 + 5 = 11 buffered bytes.
            if (have && b.size() >= h + (masked ? 4 : 0) + len) {
                ClientFrame f;
                f.fin = (uint8_t(b[0]) & 0x80) != 0;
                f.opcode = uint8_t(b[0]) & 0x0F;
                f.masked = masked;
                std::size_t p = h + (masked ? 4 : 0);
                f.payload = b.substr(p, len);
                if (masked)
                    for (std::size_t i = 0; i < len; ++i)
                        f.payload[i] = static_cast<char>(f.payload[i] ^ b[h + (i & 3)]);
                buffered.erase(0, p + len);
                return f;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        char buf[65536];
        long n = recv_some(buf, sizeof buf, left);
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
}

// True when a read returns 0, which recv_some also gives on a read error, before the deadline.
// Data still arriving is buffered rather than counted as failure, and an already closed fd counts
// as ended.
bool WsPeer::wait_eof(std::chrono::milliseconds timeout) {
    if (fd < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        char buf[4096];
        long n = recv_some(buf, sizeof buf, left);
        if (n == 0) return true;
        if (n < 0) return false;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
}

// shutdown sends a FIN but leaves the descriptor open; serve closes it after the script returns.
void WsPeer::close_fin() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Linger on with a zero time makes close send a reset instead of a normal FIN. fd becomes -1, so
// serve does not close it a second time.
void WsPeer::close_rst() {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
}

RawWsServer::RawWsServer(Script script, std::optional<Tls> tls, int max_connections, std::chrono::seconds lifetime,
                         bool serial)
    : script_(std::move(script)), tls_(std::move(tls)), serial_(serial) {
    // The SSL context exists only when TLS is configured; serve tests ctx_ to decide whether to
    // run a TLS handshake.
    if (tls_) {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(c, tls_->cert_file.c_str());
        SSL_CTX_use_PrivateKey_file(c, tls_->key_file.c_str(), SSL_FILETYPE_PEM);
        ctx_ = c;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 on loopback lets the system pick a free port, which getsockname reads back. port_ is
    // therefore set before the acceptor thread starts and before the constructor returns.
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this, max_connections, lifetime] { run(max_connections, lifetime); });
}

// Accepts at most max_connections connections, all within the lifetime. It waits in 100 ms polls,
// so stop_ and the deadline are checked regularly, and it returns as soon as either ends the wait.
void RawWsServer::run(int max_connections, std::chrono::seconds lifetime) {
    auto deadline = std::chrono::steady_clock::now() + lifetime;
    for (int i = 0; i < max_connections && !stop_; ++i) {
        int fd = -1;
        while (!stop_ && fd < 0) {
            if (std::chrono::steady_clock::now() > deadline) return;
            if (wait_readable(listen_fd_, std::chrono::milliseconds(100)) > 0)
                fd = ::accept(listen_fd_, nullptr, nullptr);
        }
        if (fd < 0) return;
        // In serial mode each connection is served on the acceptor thread, so the next accept
        // waits until the current script returns.
        if (serial_) serve(fd);
        else peers_.emplace_back([this, fd] { serve(fd); });
    }
}

void RawWsServer::serve(int fd) {
    WsPeer peer;
    peer.fd = fd;
    SSL* s = nullptr;
    if (ctx_) {
        s = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(s, fd);
        // A failed TLS handshake drops the connection without running the script.
        if (SSL_accept(s) != 1) {
            SSL_free(s);
            ::close(fd);
            return;
        }
        peer.ssl = s;
    }
    script_(peer);
    if (s) SSL_free(s);
    // Closes the socket unless close_rst already did.
    if (peer.fd >= 0) ::close(peer.fd);
}

void RawWsServer::join() {
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : peers_)
        if (t.joinable()) t.join();
}

RawWsServer::~RawWsServer() {
    // stop_ is set before joining, so the acceptor leaves its wait within about 100 ms; connection
    // threads end only when their scripts return.
    stop_ = true;
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RawWsServer::url(std::string_view scheme, std::string_view host, std::string_view target) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(target);
}

// Makes a self-signed CA, then a server key and a certificate signed by that CA, with the given
// subjectAltName text and serverAuth usage, each valid for two days. openssl output is discarded,
// and only the exit status of the chained commands sets ok.
TestCerts make_test_certs(const std::string& dir, const std::string& sans) {
    TestCerts c;
    c.ca_file = dir + "/ca.pem";
    c.cert_file = dir + "/srv.pem";
    c.key_file = dir + "/srv.key";
    {
        std::ofstream ext(dir + "/srv.ext");
        ext << "subjectAltName=" << sans << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    // The directory is single-quoted for the shell, and all openssl files are made inside it
    // through the cd.
    std::string q = "'" + dir + "'";
    std::string cmd =
        "cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=kelvix test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign' >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
        " -subj '/CN=kelvix test server' >/dev/null 2>&1"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile srv.ext >/dev/null 2>&1";
    c.ok = std::system(cmd.c_str()) == 0;
    if (!c.ok) c.error = "openssl could not make the test certificates";
    return c;
}

}  // namespace kelvix::testing
