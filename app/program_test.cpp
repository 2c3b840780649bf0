// The kelvix-tui program run as a child process: exit statuses and the exact texts of the
// command line and of every start-up failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvix/version.h"
#include "tests/scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// status keeps -1 when the program could not be started at all.
struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs the program with `args` in an environment of only `env`, stdin from /dev/null, and a
// ten-second bound.
ProgramRun run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& cwd) {
    // O_CLOEXEC keeps the parent's ends out of the child; the write ends it needs arrive through
    // dup2 onto 1 and 2, which drops that flag on the copy.
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input reads end of file at once, so nothing waits on the test runner's own input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // The child starts in cwd, so relative config paths such as c.toml resolve against the scratch
    // home.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv_s = {KELVIX_TUI_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path; envp replaces the whole
    // environment.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next: while any stays open, read never sees end of file
    // and the loop would run to the deadline.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProgramRun result;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    // The bound covers reading both pipes; the wait for the child after the loop has none of its
    // own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Reading ends once both pipes reach end of file, which happens when the child and every
    // process that inherited its descriptors have closed them.
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On timeout the child is killed, so the waitpid after the loop returns and status reads
        // 128 + 9 = 137.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end within 10 s";
            break;
        }
        // Any poll failure ends the reading; the pipes still open are closed after the loop.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too: a pipe whose writer closed is read once more, gets 0 and is
            // closed; a slot already set to -1 is skipped.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A read of 0 (end of file) or -1 (error) closes that pipe and takes it off the count.
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // Example: exit(2) gives 2; a death by SIGABRT gives 128 + 6 = 134.
    result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return result;
}

// Each test gets a fresh scratch folder that serves both as HOME and as the child's working
// directory.
class ProgramTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const {
        // Only these variables and the sanitizer settings below reach the child, so its texts do
        // not depend on the runner's environment; no TERM is set.
        std::map<std::string, std::string> e = {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
        // The sanitizers' settings of the test run (the leak check and its suppressions) hold
        // for the program too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) e[name] = v;
        return e;
    }
    ProgramRun run(const std::vector<std::string>& args) const { return run_program(args, env(), home_); }
    std::string path(std::string_view name) const { return (fs::path(home_) / name).string(); }
    // Parent folders are made first, and the file is written in binary, so bytes that are not
    // UTF-8 land as given.
    void write(std::string_view name, std::string_view text) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // tmp_ is declared before home_, so it is built first and home_ can copy its path.
    kelvix::testing::ScratchDir tmp_{"kelvix-program"};
    std::string home_ = tmp_.path();
};

// Version must be one exact line; help is only checked to start with the about text and to contain
// each option and its text, not for its full layout.
TEST_F(ProgramTest, VersionAndHelp) {
    for (const char* flag : {"-V", "--version"}) {
        ProgramRun r = run({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "kelvix-tui " + std::string(kelvix::kVersionText) + "\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
    for (const char* flag : {"-h", "--help"}) {
        ProgramRun r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Orrindale Trader TUI\n", 0), 0u) << r.out;
        for (const char* part : {"Usage: kelvix-tui [OPTIONS]", "-h,--help", "Print help", "-V,--version",
                                 "Print version", "-c,--config CONFIG", "Path to config file", "--debug-log DEBUG_LOG",
                                 "Write debug logs to this file (overrides config tui.debug_log)"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

// Unknown options, a missing value, a positional argument, a value that is not UTF-8 and a
// repeated --debug-log each exit 2 with nothing on standard output; the scratch home staying empty
// shows that no file, log or config was created.
TEST_F(ProgramTest, CommandLineErrorsExitTwoAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"-c"},
        {"--config"},
        {"--debug-log"},
        {"positional"},
        {"-c", "\xff.toml"},
        {"--debug-log", "a", "--debug-log", "b"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nUsage: kelvix-tui [OPTIONS]\n"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(ProgramTest, StartUpFailuresExitOne) {
    write("empty.toml", "");
    write("bad-utf8.toml", "[broker]\nbase_url = \"\xff\"\n");
    write("bad-type.toml", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n");
    // A folder with a config name, so the error comes from reading it.
    fs::create_directories(path("folder.toml"));
    // The path the program builds from HOME when no -c is given.
    const std::string def = path(".config/kelvix/config.toml");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A parse error's text ends in its own newline, hence the doubled one at the end of the last
    // two expected messages.
    const Case cases[] = {
        {{},
         "Config error: config error: Config file not found: " + def + ". Copy config.example.toml to " + def + "\n"},
        {{"-c", "missing.toml"},
         "Config error: config error: Config file not found: missing.toml. Copy config.example.toml to missing.toml\n"},
        {{"--config", "~/empty.toml"},
         "Config error: config error: Config file not found: ~/empty.toml. Copy config.example.toml to ~/empty.toml\n"},
        {{"--config=" + path("folder.toml")},
         "Config error: config error: Failed to read " + path("folder.toml") + ": Is a directory\n"},
        {{"-c", path("bad-utf8.toml")},
         "Config error: config error: Failed to read " + path("bad-utf8.toml") +
             ": stream did not contain valid UTF-8\n"},
        {{"-c", "empty.toml"}, "Config error: config error: Failed to parse empty.toml: missing field `broker`\n\n"},
        {{"-c", "bad-type.toml"},
         "Config error: config error: Failed to parse bad-type.toml: TOML parse error at line 3, column 15\n"
         "  |\n"
         "3 | broker_type = \"IBKR\"\n"
         "  |               ^^^^^^\n"
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr`\n\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.err);
        ProgramRun r = run(k.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.err);
    }
}

// Whatever the configuration path names, start-up ends with a config error within moments: no
// wait on a FIFO, no reading /dev/zero until memory runs out, no parser stack overflow.
TEST_F(ProgramTest, ConfigPathsThatAreNoConfigurationFail) {
    // A FIFO would block an open or read until a writer came; it is refused as not a regular file,
    // as is /dev/zero.
    ASSERT_EQ(::mkfifo(path("fifo.toml").c_str(), 0600), 0);
    // The link names itself, so opening it fails with too many levels of links.
    fs::create_symlink("loop.toml", path("loop.toml"));
    // The header plus 1 << 20 = 1048576 '#' bytes is over 1 MiB by the header's length.
    write("big.toml", "[broker]\nbase_url = \"u\"\n" + std::string(1 << 20, '#'));
    std::string deep = "[broker]\nbase_url = \"u\"\n[a";
    // 100000 dotted parts, far past the 64 the parser allows.
    for (int i = 0; i < 100000; ++i) deep += ".a";
    write("deep.toml", deep + "]\n");
    const std::pair<std::string, std::string> cases[] = {
        {"fifo.toml", "fifo.toml is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {"loop.toml", "Failed to open loop.toml: Too many levels of symbolic links"},
        {"big.toml", "big.toml is larger than 1 MiB"},
        {"deep.toml", "Failed to parse deep.toml: a table header or key on line 3 has more than 64 dotted parts\n"},
    };
    for (const auto& [config, err] : cases) {
        SCOPED_TRACE(config);
        ProgramRun r = run({"-c", config});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Config error: config error: " + err + "\n");
    }
}

// Without HOME, or with a HOME that is not valid UTF-8, the default path cannot be built and
// start-up exits 1.
TEST_F(ProgramTest, NoHomeAndNoConfigOption) {
    auto e = env();
    e.erase("HOME");
    ProgramRun r = run_program({}, e, home_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Config error: config error: Cannot determine home directory\n");

    e["HOME"] = "/home/\xff";
    r = run_program({}, e, home_);
    EXPECT_EQ(r.err, "Config error: config error: Cannot determine home directory\n");

    // An explicit path needs no home folder.
    e.erase("HOME");
    r = run_program({"-c", "nope.toml"}, e, home_);
    EXPECT_EQ(r.err,
              "Config error: config error: Config file not found: nope.toml. Copy config.example.toml to nope.toml\n");
}

// A login in the file and no session bus to reach a secret store: the file is left as it was and
// one warning line says so, before the terminal is wanted (there is none here).
TEST_F(ProgramTest, LoginLeftInTheFileWithoutASecretStoreIsWarnedOf) {
    // A complete login in the file, so start-up tries to move it to the secret store.
    const std::string text = "[broker]\nbase_url = \"https://x\"\nusername = \"alice\"\npassword = \"s3cret\"\n";
    write("c.toml", text);
    write(".config/kelvix/config.toml", text);
    write("not-a-socket", "");
    struct Case {
        std::vector<std::string> args;
        std::string config;  // the file the program reads, as the warning names it
        std::string bus;
    };
    // The bus address names a path with nothing at it, or a plain file, so no session bus answers.
    const Case cases[] = {
        {{"-c", "c.toml"}, "c.toml", "unix:path=" + path("no-bus")},
        {{}, path(".config/kelvix/config.toml"), "unix:path=" + path("no-bus")},
        {{"-c", path("c.toml")}, path("c.toml"), "unix:path=" + path("not-a-socket")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.config + " " + k.bus);
        auto e = env();
        e["DBUS_SESSION_BUS_ADDRESS"] = k.bus;
        ProgramRun r = run_program(k.args, e, home_);
        // Start-up goes on after the warning and only then fails at the terminal, since no TERM is
        // set.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string head = "Warning: " + k.config +
                                 " still holds the broker password in clear text: no secret store could be reached "
                                 "to take the login (config error: Failed to save username to keyring: ";
        const std::string tail = ")\nTUI error: IO error: cannot open the terminal: TERM is not set\n";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
        // tail begins with a parenthesis and a newline, so the first newline in err must be that
        // one, which leaves the warning on a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - tail.size() + 1) << r.err;  // the warning is one line
        // The file must be byte for byte as written, since the login could not be moved.
        EXPECT_EQ(kelvix::testing::slurp(path(k.config)), text);
    }
}

}  // namespace
