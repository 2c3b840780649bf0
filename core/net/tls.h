// TLS client set-up on a connected socket with OpenSSL: TLS 1.2 or newer, the default trust
// anchors (SSL_CERT_FILE / SSL_CERT_DIR honoured) plus an optional CA file, the chain and the
// host name (or IP address) verified, SNI sent for a name.
#pragma once

#include <signal.h>

#include <expected>
#include <string>

#include <openssl/ssl.h>

namespace kelvix::net::tls {

// Creates the context and the session into `ctx` and `ssl` (the caller frees both, also after a
// failure) and runs the handshake on `fd`. The failure is the error's detail text.
std::expected<void, std::string> client_handshake(int fd, const std::string& host, const std::string& ca_file,
                                                  SSL_CTX*& ctx, SSL*& ssl);

// The first queued OpenSSL error as text, or `fallback`.
std::string error_text(const char* fallback);

// OpenSSL writes through write(2), which raises SIGPIPE on a dropped peer. Block it on this
// thread for the call and swallow the one the call raised, leaving the process's handlers alone.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_{}, old_{};
    bool was_pending_ = false;
};

}  // namespace kelvix::net::tls
