// Test helpers around tests/fake_dxtrade/server.py: start one fake platform per test on
// 127.0.0.1 (plain or TLS with a CA made for the run), read what it recorded, and capture this
// process's standard error while the code under test runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvix::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // raw path with query
    std::vector<std::pair<std::string, std::string>> headers;  // in received order
    std::string body;
    int peer_port = 0;  // the client's end of the connection it came on
    // Every value of the header `name` (any case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

class FakeDxtrade {
public:
    struct Options {
        bool tls = false;
        double lifetime_s = 60;
        std::vector<std::string> extra_args = {};
        std::string host = "127.0.0.1";  // another loopback address stands for another machine
        int port = 0;                    // 0: one the system picks
    };
    // `behaviour` is the server's --behaviour document (see server.py).
    explicit FakeDxtrade(nlohmann::json behaviour);
    FakeDxtrade(nlohmann::json behaviour, Options options);
    ~FakeDxtrade();
    FakeDxtrade(const FakeDxtrade&) = delete;
    FakeDxtrade& operator=(const FakeDxtrade&) = delete;

    bool ready() const { return port_ > 0; }
    // Why the server did not come up (for GTEST_SKIP / failure messages).
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string base_url() const;                            // "http://HOST:N" or "https://HOST:N"
    const std::string& ca_file() const { return ca_file_; }  // TLS only
    std::vector<RecordedRequest> requests() const;
    // The requests whose path (without query) is `path`.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_record() const;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string record_;
    std::string ca_file_;
    std::string error_;
    bool tls_ = false;
    std::string host_;
    int port_ = 0;
    int pid_ = -1;
    int stdin_fd_ = -1;
};

// Redirects file descriptor 2 into a temporary file until text() or the destructor.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Stops capturing (once) and gives everything written meanwhile.
    std::string text();

private:
    int saved_ = -1;
    int fd_ = -1;
    std::string path_;
    std::string text_;
    bool done_ = false;
};

// A fresh temporary directory under $TMPDIR (or /tmp), left for the caller to remove (a test
// that only needs a folder takes a ScratchDir, which removes itself).
std::string make_temp_dir(std::string_view tag);

}  // namespace kelvix::testing
