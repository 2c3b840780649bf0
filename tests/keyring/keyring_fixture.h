// Helpers for the tests that talk to a Secret Service on a private session bus (started by
// tests/keyring/run-with-keyring.sh): running secret-tool as an independent reader and writer,
// and starting the mock service with a chosen behaviour.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvix::testing {

struct ProcResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
};

// Runs argv[0] (searched on PATH) with `input` on standard input; at most `timeout_s` seconds.
// With `merge_stderr`, standard error lands in `out` too (secret-tool writes attributes there).
ProcResult run_process(const std::vector<std::string>& argv, std::string_view input = {}, bool merge_stderr = false,
                       int timeout_s = 10);

// The session this process runs in: "gnome", "mock", or empty outside the wrapper.
std::string keyring_session();

// Number of items ("[/..." lines) in `secret-tool search --all` output.
int count_items(std::string_view search_output);

// The mock Secret Service (tests/keyring/mock_secret_service.py), one process per test.
class MockSecretService {
public:
    // `env` holds the MOCK_* settings; MOCK_STATE is set here to a file read by state().
    explicit MockSecretService(std::map<std::string, std::string> env);
    ~MockSecretService();
    MockSecretService(const MockSecretService&) = delete;
    MockSecretService& operator=(const MockSecretService&) = delete;

    bool ready() const { return ready_; }
    // The service's collections and items as last written by it.
    nlohmann::json state() const;
    void kill_now();

private:
    int pid_ = -1;
    int out_fd_ = -1;
    bool ready_ = false;
    std::string state_path_;
};

}  // namespace kelvix::testing
