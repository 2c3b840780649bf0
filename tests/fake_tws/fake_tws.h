// Test harness around tests/fake_tws/fake_tws.py: starts the scripted fake TWS on 127.0.0.1,
// learns its port, reads what it received and stops it. Header-only, for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvix::testing {

class FakeTws {
public:
    // `script_json`: the script (see fake_tws.py); its log and control paths are set here.
    explicit FakeTws(const std::string& script_json) {
        char tmpl[] = "/tmp/fake_tws_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ + "/script.json") << script_json;
        std::ofstream(dir_ + "/control").flush();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // Everything the child needs is built before fork: other threads may hold the heap's lock.
        std::string py = source_dir() + "/tests/fake_tws/fake_tws.py";
        std::string script = dir_ + "/script.json", log = dir_ + "/received.log", ctl = dir_ + "/control";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", py.c_str(), "--script", script.c_str(), "--log", log.c_str(),
                    "--control", ctl.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            ssize_t k = ::read(out[0], buf, sizeof buf);
            if (k <= 0) break;
            line.append(buf, static_cast<size_t>(k));
        }
        ::close(out[0]);
        if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    ~FakeTws() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeTws(const FakeTws&) = delete;
    FakeTws& operator=(const FakeTws&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Received messages, one per entry: "<conn> f0|f1|...|" (and "<conn> API v100..176").
    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/received.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The received messages that begin with `prefix` (a message id, or leading fields ending in
    // "|"), without the connection number.
    std::vector<std::string> received_of(const std::string& prefix) const {
        std::string p = !prefix.empty() && prefix.back() == '|' ? prefix : prefix + "|";
        std::vector<std::string> out;
        for (auto& l : received()) {
            auto sp = l.find(' ');
            std::string body = l.substr(sp + 1);
            if (body.rfind(p, 0) == 0) out.push_back(body);
        }
        return out;
    }
    // Waits until at least `n` messages beginning with `msg_id` were received.
    bool wait_for(const std::string& msg_id, size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (received_of(msg_id).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Plays one control line (a message line, close, reset, sleep:<s>) on every open connection.
    void send(const std::string& line) const { std::ofstream(dir_ + "/control", std::ios::app) << line << "\n"; }
    const std::string& dir() const { return dir_; }

    static std::string source_dir() {
        const char* env = std::getenv("KELVIX_SOURCE_DIR");
        if (env && *env) return env;
#ifdef KELVIX_SOURCE_DIR
        return KELVIX_SOURCE_DIR;
#else
        return ".";
#endif
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A script with the usual start: server version, two paper accounts, next valid id 1.
inline std::string basic_script(const std::string& rules_json = "[]", int server_version = 176,
                                const std::string& accounts = "DU111,DU222,") {
    return "{\"server_version\": " + std::to_string(server_version) + ", \"lifetime\": 60, \"on_start\": [\"15|1|" +
           accounts +
           "|\", \"9|1|1|\", \"4|2|-1|2104|Market data farm connection is OK:usfarm||\"], \"rules\": " + rules_json +
           "}";
}

}  // namespace kelvix::testing
