/*
 * Sets up a client TLS session over an already connected socket and turns OpenSSL failures into
 * text. client_handshake builds the context, binds the session to the descriptor and configures
 * name or IP checking. It then runs SSL_connect while a SigpipeGuard blocks SIGPIPE on the calling
 * thread. The context and session it writes into the caller's pointers stay set even when it
 * returns an error.
 */
#include "core/net/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace kelvix::net::tls {

// Takes the oldest queued error, then clears the rest of the queue so a later call does not report
// a stale entry.
std::string error_text(const char* fallback) {
    unsigned long e = ERR_get_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

SigpipeGuard::SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Recorded before blocking, so the destructor does not consume a SIGPIPE that was already
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
    if (!was_pending_) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            // A zero timeout removes the pending SIGPIPE raised during the guard without waiting,
            // before the old mask is restored and could let it be delivered.
            sigtimedwait(&set_, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::expected<void, std::string> client_handshake(int fd, const std::string& host, const std::string& ca_file,
                                                  SSL_CTX*& ctx, SSL*& ssl) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return std::unexpected(error_text("cannot create the TLS context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
        return std::unexpected(error_text("cannot load the CA file"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (!ssl) return std::unexpected(error_text("cannot create the TLS session"));
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in6_addr a6;
    in_addr a4;
    // An IP literal is checked against the certificate's IP entries and sends no SNI. A name is
    // sent as SNI and matched as a host name, with a wildcard accepted only as a whole label.
    bool is_ip = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    // Clears earlier errors so a failure reported below comes from this handshake.
    ERR_clear_error();
    SigpipeGuard guard;
    if (SSL_connect(ssl) != 1) {
        // A failed chain or name check is worded from the verify result; any other failure uses
        // the queued OpenSSL error.
        long v = SSL_get_verify_result(ssl);
        std::string why = v != X509_V_OK
                              ? fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v))
                              : error_text("handshake failed");
        ERR_clear_error();
        return std::unexpected(why);
    }
    return {};
}

}  // namespace kelvix::net::tls
