/*
 * Runs the Python fake platform as a child process for each FakeDxtrade. The constructor writes
 * the behaviour JSON into a fresh temporary directory, then forks and execs python3 with the
 * record, behaviour, lifetime, host and port arguments. It reads the child's stdout until a PORT
 * line arrives, also taking a CA line for TLS. The child's stdin stays a pipe held by the parent;
 * the destructor closes it, waits for the child and deletes the directory. requests() reparses the
 * JSON-lines record file on every call. StderrCapture swaps descriptor 2 for a temporary file and
 * restores it once, in text() or in the destructor.
 */
#include "tests/fake_dxtrade/fake_dxtrade.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef KELVIX_SOURCE_DIR
// Fallback when the build defines no source directory; a non-empty KELVIX_SOURCE_DIR environment
// variable overrides it at run time.
#define KELVIX_SOURCE_DIR "."
#endif

namespace kelvix::testing {

namespace {

// ASCII case-insensitive comparison used for header names, so "Content-Type" equals
// "content-type". The lengths must match first. Characters go through unsigned char because
// std::tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string source_dir() {
    const char* env = std::getenv("KELVIX_SOURCE_DIR");
    // An empty KELVIX_SOURCE_DIR counts as unset.
    return env && *env ? env : KELVIX_SOURCE_DIR;
}

}  // namespace

std::string make_temp_dir(std::string_view tag) {
    const char* base = std::getenv("TMPDIR");
    // For example, tag "fakedx" with no TMPDIR gives /tmp/kelvix-fakedx-XXXXXX. mkdtemp replaces
    // the six X's in place, so it needs a writable, NUL-terminated copy.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelvix-" + std::string(tag) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // Gives an empty string on failure, which callers test for.
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n);
    return out;
}

FakeDxtrade::FakeDxtrade(nlohmann::json behaviour) : FakeDxtrade(std::move(behaviour), Options{}) {}

FakeDxtrade::FakeDxtrade(nlohmann::json behaviour, Options options) : tls_(options.tls), host_(options.host) {
    dir_ = make_temp_dir("fakedx");
    if (dir_.empty()) {
        error_ = "cannot make a temporary directory";
        return;
    }
    record_ = dir_ + "/record.jsonl";
    std::string bpath = dir_ + "/behaviour.json";
    // Written before the fork, so the file exists when the server starts and reads it.
    std::ofstream(bpath) << behaviour.dump();

    std::vector<std::string> args = {"/usr/bin/python3", source_dir() + "/tests/fake_dxtrade/server.py",
                                     "--record",         record_,
                                     "--behaviour",      bpath,
                                     "--lifetime",       std::to_string(options.lifetime_s),
                                     "--host",           options.host,
                                     "--port",           std::to_string(options.port)};
    if (options.tls) {
        args.push_back("--tls");
        args.push_back(dir_ + "/tls");
    }
    for (auto& a : options.extra_args) args.push_back(a);

    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends from leaking into other processes at exec. dup2 onto
    // descriptors 0 and 1 in the child clears that flag on the copies, so the server keeps its
    // stdin and stdout across execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        // execv returns only on failure; the child then leaves with 127 through _exit, without
        // running the parent's exit handlers or flushing its buffers.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
    // The parent closes the child's ends, so a read on out[0] sees end-of-file once the child
    // exits, and the child sees end of input once stdin_fd_ is closed.
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];

    // Read "CA …" and "PORT …" lines, for at most 15 seconds (the TLS set-up runs openssl).
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Output may arrive split across reads, so bytes gather in buf and only complete lines are
    // parsed. The loop ends once a PORT line gives a nonzero port, or when an error is set.
    while (port_ == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "fake server did not start within 15 s";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A poll time-out or interruption just goes round again, recomputing the time left against
        // the 15-second deadline.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        // A read of zero or less means the child closed its stdout or the read failed; either way
        // the server is taken to have exited.
        if (n <= 0) {
            error_ = "fake server exited (is python3-aiohttp installed?)";
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.starts_with("CA ")) ca_file_ = line.substr(3);
            // For example, "PORT 41235" gives 41235. A CA line may come before it and is kept.
            if (line.starts_with("PORT ")) port_ = std::atoi(line.c_str() + 5);
        }
    }
    // The read end is closed whether or not a port arrived; error_ then says why ready() is false.
    close(out[0]);
}

FakeDxtrade::~FakeDxtrade() {
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the server stops at end of input
    if (pid_ > 0) {
        // Polls for the exit up to 40 times at 50 ms, about two seconds, before killing the child
        // with SIGKILL and reaping it.
        for (int i = 0; i < 40; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(50 * 1000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (!dir_.empty()) {
        // The path is single-quoted for the shell; the command's exit status is ignored.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
}

std::string FakeDxtrade::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeDxtrade::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) {
        // Parsing without exceptions, so a line that is not valid JSON is skipped instead of
        // ending the read.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.body = j.value("body", "");
        r.peer_port = j.value("peer_port", 0);
        // Each header is a two-element array, name then value, kept in the order recorded.
        for (auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RecordedRequest> FakeDxtrade::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        std::string_view p = r.path;
        // The query is cut off before comparing, so "/api/x?a=1" matches "/api/x".
        p = p.substr(0, p.find('?'));
        if (p == path) out.push_back(r);
    }
    return out;
}

// Truncates the record file, so later requests() calls see only requests made after this point.
void FakeDxtrade::clear_record() const { std::ofstream(record_, std::ios::trunc); }

StderrCapture::StderrCapture() {
    std::string dir = make_temp_dir("stderr");
    path_ = dir + "/stderr.txt";
    // If the file cannot be opened, descriptor 2 is left where it was; the saved duplicate is what
    // text() restores.
    fd_ = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    saved_ = dup(2);
    if (fd_ >= 0) dup2(fd_, 2);
}

std::string StderrCapture::text() {
    // Only the first call restores descriptor 2 and reads the file; later calls, and the
    // destructor, return the stored text.
    if (done_) return text_;
    done_ = true;
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (fd_ >= 0) close(fd_);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    text_ = ss.str();
    unlink(path_.c_str());
    // Removes the directory that make_temp_dir made, which is the part of path_ before the last
    // slash.
    rmdir(path_.substr(0, path_.rfind('/')).c_str());
    return text_;
}

StderrCapture::~StderrCapture() { text(); }

}  // namespace kelvix::testing
