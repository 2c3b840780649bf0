/*
 * Exercises the debug log with HOME pointed at a per-test scratch folder. The tests cover tilde
 * expansion, appending lines byte for byte, switching files, a path that cannot be opened, the
 * HOME-less fallback and four concurrent writers.
 */
#include "core/process/debug_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scratch_dir.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME may be unset; the optional records that, so TearDown unsets it again instead of
        // setting some value.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        old_cwd_ = fs::current_path();
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        // Park the process-wide log on a file outside the test folder.
        init_debug_log("/dev/null");
    }
    testing::ScratchDir tmp_{"kelvix-debuglog"};
    fs::path dir_{tmp_.path()};
    std::optional<std::string> old_home_;
    fs::path old_cwd_;
};

TEST_F(DebugLogTest, TildeExpansion) {
    EXPECT_EQ(expand_debug_log_path("~/logs/k.log"), dir_.string() + "/logs/k.log");
    // Only a leading "~/" expands: a bare "~", "~root" and a "~/" further into the path stay as
    // given.
    EXPECT_EQ(expand_debug_log_path("~"), "~");
    EXPECT_EQ(expand_debug_log_path("~root/k.log"), "~root/k.log");
    EXPECT_EQ(expand_debug_log_path("/abs/~/k.log"), "/abs/~/k.log");
    ::unsetenv("HOME");
    EXPECT_EQ(expand_debug_log_path("~/logs/k.log"), "./logs/k.log");
    ::setenv("HOME", "/bad\xff", 1);
    EXPECT_EQ(expand_debug_log_path("~/k.log"), "./k.log");
}

TEST_F(DebugLogTest, AppendsUnchangedLinesAndReplacesTheFile) {
    fs::create_directories(dir_ / "old");
    std::ofstream(dir_ / "old/first.log") << "kept\n";
    init_debug_log("~/old/first.log");
    write_debug_line("connected to dxtrade\n");
    write_debug_line("active symbol → AAPL\n");
    // Written as is, with no line feed added.
    write_debug_line("no line feed");
    EXPECT_EQ(slurp(dir_ / "old/first.log"), "kept\nconnected to dxtrade\nactive symbol → AAPL\nno line feed");

    // A new path creates its folders and takes over; the old file gets nothing more.
    init_debug_log("~/new/sub/second.log");
    write_debug_line("disconnecting\n");
    EXPECT_EQ(slurp(dir_ / "new/sub/second.log"), "disconnecting\n");
    EXPECT_EQ(slurp(dir_ / "old/first.log"), "kept\nconnected to dxtrade\nactive symbol → AAPL\nno line feed");

    // A path that cannot be opened leaves the current file in place.
    std::ofstream(dir_ / "plain") << "";
    // "plain" is a file, so creating its "sub" folder fails, the open fails, and the log stays on
    // second.log.
    init_debug_log((dir_ / "plain/sub/x.log").string());
    write_debug_line("still here\n");
    EXPECT_EQ(slurp(dir_ / "new/sub/second.log"), "disconnecting\nstill here\n");
    EXPECT_FALSE(fs::exists(dir_ / "plain/sub"));
}

TEST_F(DebugLogTest, WithoutHomeTheFolderIsBelowTheWorkingFolder) {
    ::unsetenv("HOME");
    // With HOME unset, "~/dbg" resolves to "./dbg", so the working folder decides where the file
    // lands.
    fs::current_path(dir_);
    init_debug_log("~/dbg/k.log");
    write_debug_line("x\n");
    EXPECT_EQ(slurp(dir_ / "dbg/k.log"), "x\n");
}

TEST_F(DebugLogTest, ConcurrentLinesStayWhole) {
    init_debug_log((dir_ / "c.log").string());
    // Four threads each write 100 lines of 2000 bytes, 400 lines in all. Each line must read back
    // exactly as written, which shows that no write split another.
    const std::string body(2000, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) write_debug_line(body + "\n");
        });
    for (auto& th : threads) th.join();
    std::istringstream in(slurp(dir_ / "c.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line, body);
        ++n;
    }
    EXPECT_EQ(n, 400);
}

}  // namespace
}  // namespace kelvix
