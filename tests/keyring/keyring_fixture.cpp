/*
 * Process and service helpers for the keyring tests. run_process forks a command with its stdin
 * and stdout on pipes, feeds it the input, and collects its output and exit status within a time
 * limit. count_items counts the items in secret-tool's listing. MockSecretService starts the
 * Python mock secret service with its own state file, waits for its READY line, and kill_now or
 * the destructor stops it and removes the file. wait_exit reaps children for both.
 */
#include "tests/keyring/keyring_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef KELVIX_SOURCE_DIR
#error "KELVIX_SOURCE_DIR must name the source tree"
#endif

namespace kelvix::testing {

namespace {

// Polls every 5 ms without blocking. Past the deadline the child is killed and reaped, and -1 is
// returned; a child ended by a signal also gives -1.
int wait_exit(int pid, int timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The pointers point into argv's strings, so argv must outlive the exec call; the trailing null
// ends the list for exec.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProcResult run_process(const std::vector<std::string>& argv, std::string_view input, bool merge_stderr, int timeout_s) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    auto args = c_args(argv);
    int pid = fork();
    // In the child, the pipe ends become stdin and stdout, and stderr goes to the output pipe or
    // to /dev/null. O_CLOEXEC closes the original pipe descriptors at exec, and 127 marks a failed
    // exec.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (merge_stderr) dup2(out[1], 2);
        else if (devnull >= 0) dup2(devnull, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent drops its copies of the child's ends, or the read loop would never see EOF.
    close(in[0]);
    close(out[1]);
    // Small inputs only: the pipe buffer takes them whole.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {}
    // Closing stdin marks the end of the input, so a child that reads to EOF, such as secret-tool
    // store reading its secret, can go on.
    close(in[1]);
    ProcResult r;
    // Bounded like the exit: a hung child, or a grandchild that inherited the pipe, must not
    // hold the test until the session's own time limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    // Reads until EOF, a read error, or the deadline; a poll cut short by a signal is retried with
    // the time that is left.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // At least a second: a child that just closed its output may not have exited yet.
    r.status = wait_exit(pid, std::max<int>(1, static_cast<int>(left.count()) + 1));
    return r;
}

std::string keyring_session() {
    const char* s = std::getenv("KELVIX_KEYRING_SESSION");
    return s ? s : "";
}

// Counts "[/" only at the start of the text or of a line. For example, "[/a]\nx[/b]\n[/c]" gives
// 2.
int count_items(std::string_view text) {
    int n = 0;
    for (size_t p = 0; (p = text.find("[/", p)) != std::string_view::npos; ++p)
        if (p == 0 || text[p - 1] == '\n') ++n;
    return n;
}

// The state file lives in a fresh temporary directory. try_emplace keeps a caller's MOCK_LIFETIME
// and sets 30 otherwise. When mkdtemp or the pipe fails, the constructor returns before starting
// anything.
MockSecretService::MockSecretService(std::map<std::string, std::string> env) {
    char dir[] = "/tmp/kelvix-mock.XXXXXX";
    if (!mkdtemp(dir)) return;
    state_path_ = std::string(dir) + "/state.json";
    env["MOCK_STATE"] = state_path_;
    env.try_emplace("MOCK_LIFETIME", "30");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(KELVIX_SOURCE_DIR) + "/tests/keyring/mock_secret_service.py"};
    auto args = c_args(argv);
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        dup2(out[1], 1);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s, in 100 ms polls, for "READY" anywhere in the output so far; EOF ends the
    // wait early, and ready_ reports the outcome.
    while (got.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // The read end stays open while the service runs: closing it early could break the service's
    // own write of the line's end.
    out_fd_ = out[0];
    ready_ = got.find("READY") != std::string::npos;
}

MockSecretService::~MockSecretService() {
    kill_now();
    if (!state_path_.empty()) {
        std::remove(state_path_.c_str());
        // The directory is the state path up to its last '/'; rmdir only removes it if it is
        // empty.
        std::string dir = state_path_.substr(0, state_path_.rfind('/'));
        rmdir(dir.c_str());
    }
}

// pid_ and out_fd_ are reset after use, so a second call, such as the destructor after an explicit
// kill_now, does nothing. wait_exit sends SIGKILL if SIGTERM has not ended the service within 5 s.
void MockSecretService::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_exit(pid_, 5);
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

nlohmann::json MockSecretService::state() const {
    std::ifstream f(state_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    // Exceptions are off, so a missing or malformed file gives a discarded JSON value instead of
    // throwing.
    return nlohmann::json::parse(ss.str(), nullptr, false);
}

}  // namespace kelvix::testing
