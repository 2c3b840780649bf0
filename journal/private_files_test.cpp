/*
 * Checks the modes left under a scratch HOME, with a zero creation mask, by starting the debug log
 * and the order logger. New folders must be 0700 and new files 0600, while existing ones keep the
 * modes they had. A last test pins the error codes create_private_dirs gives when a regular file
 * blocks the path. The fixture swaps HOME and the mask in SetUp and restores both in TearDown.
 */
#include "core/process/private_files.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/scratch_dir.h"
#include "core/process/debug_log.h"
#include "journal/order_logger.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The permission bits, or -1 when the path cannot be looked at.
int mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A permissive creation mask and a scratch HOME for one test, both given back afterwards: the
// modes below are the program's own, not the mask's.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME may be unset; `old_home_` then stays empty and TearDown unsets HOME again.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        // With mask 0 nothing is taken away from a requested mode, so any 0600 or 0700 seen is set
        // by the program itself.
        old_mask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(old_mask_);
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        // Points the debug log away from this test's HOME, so later writes do not land in it.
        init_debug_log("/dev/null");
    }
    // `tmp_` is declared before `home_`, so it is constructed first and `home_` can read its path.
    testing::ScratchDir tmp_{"kelvix-private"};
    fs::path home_{tmp_.path()};
    std::optional<std::string> old_home_;
    mode_t old_mask_ = 0;
};

TEST_F(PrivateFilesTest, DataFolderOrderLogAndDebugLogAreTheUsersAlone) {
    // The "~" resolves to the scratch HOME set in SetUp, which is where the cases below look.
    init_debug_log("~/.local/share/kelvix/debug.log");
    write_debug_line("connected to x\n");
    auto log = OrderLogger::start();
    ASSERT_TRUE(log);
    // Waiting for shutdown lets the logger finish creating orders.db before the modes are read.
    ASSERT_TRUE(log->shutdown_and_wait(10s));

    struct Case {
        const char* path;  // under HOME
        int mode;
    };
    const Case cases[] = {
        {".local", 0700},
        {".local/share", 0700},
        {".local/share/kelvix", 0700},
        {".local/share/kelvix/orders.db", 0600},
        {".local/share/kelvix/debug.log", 0600},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // On failure the actual mode is printed in octal, so it can be compared with the literals.
        EXPECT_EQ(mode_of(home_ / k.path), k.mode) << std::oct << mode_of(home_ / k.path);
    }
    EXPECT_EQ(testing::slurp(home_ / ".local/share/kelvix/debug.log"), "connected to x\n");
}

// What exists already keeps its mode: the user may have chosen it.
TEST_F(PrivateFilesTest, ExistingFoldersAndFilesKeepTheirModes) {
    const fs::path dir = home_ / ".local/share/kelvix";
    // Under mask 0 these folders start out 0777 until the line below narrows the last one.
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0750));
    // Each temporary ofstream creates an empty file and closes it at once.
    std::ofstream(dir / "orders.db");
    std::ofstream(dir / "debug.log");
    fs::permissions(dir / "orders.db", fs::perms(0640));
    fs::permissions(dir / "debug.log", fs::perms(0644));

    init_debug_log("~/.local/share/kelvix/debug.log");
    auto log = OrderLogger::start();
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->shutdown_and_wait(10s));

    struct Case {
        fs::path path;
        int mode;
    };
    const Case cases[] = {{dir, 0750}, {dir / "orders.db", 0640}, {dir / "debug.log", 0644}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path.string());
        EXPECT_EQ(mode_of(k.path), k.mode) << std::oct << mode_of(k.path);
    }
}

TEST_F(PrivateFilesTest, FolderCreationReportsWhatIsInTheWay) {
    std::ofstream(home_ / "file") << "x";
    fs::create_directories(home_ / "kept");
    struct Case {
        const char* path;
        std::errc error;  // std::errc{} for none
    };
    const Case cases[] = {
        {"a/b/c", std::errc{}},
        {"a/b/c/", std::errc{}},
        {"kept", std::errc{}},
        {"file", std::errc::not_a_directory},
        {"file/below", std::errc::not_a_directory},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // An existing folder or a trailing slash is no error; a regular file anywhere on the path
        // gives not_a_directory.
        std::error_code ec = create_private_dirs(home_ / k.path);
        EXPECT_EQ(ec, k.error == std::errc{} ? std::error_code{} : std::make_error_code(k.error)) << ec.message();
    }
    // The folders made by the first case are private too.
    EXPECT_EQ(mode_of(home_ / "a/b/c"), 0700);
    // Pins the text this error code reads as, which the message streamed above relies on.
    EXPECT_EQ(std::make_error_code(std::errc::not_a_directory).message(), "Not a directory");
}

}  // namespace
}  // namespace kelvix
