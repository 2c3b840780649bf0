/*
 * Tests the stderr log's size bounds on real files in scratch folders. The cases are moving an
 * oversized log aside before the screen starts, rotating the file under an open descriptor while
 * the screen is up, and a rotation that cannot move the file. Logs of tens of megabytes are made
 * sparse to save disk space, and only their last bytes are read back.
 */
#include "core/process/stderr_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/scratch_dir.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;
using kelvix::testing::slurp;

// A file of `size` bytes ending in `tail`, the rest a hole that takes no disk space.
void make_sparse(const std::string& path, off_t size, std::string_view tail) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // Sizes the file so the appended tail ends it at exactly `size` bytes. For limit + 1 and the
    // 29-byte tail used below, the file is first resized to limit - 28.
    fs::resize_file(path, static_cast<std::uintmax_t>(size) - tail.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

void write_fd(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string tail_of(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    // Seeks n bytes back from the end and reads them, the only part of a sparse file worth
    // comparing.
    in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

TEST(StderrLog, AtStartALogOverTheLimitIsMovedAsideReplacingAnOlderBackup) {
    const off_t limit = kStderrLogLimitAtStart;
    struct Case {
        const char* what;
        std::optional<off_t> log_size;  // none: no log file yet
        bool older_backup;
        bool moved;
    };
    // The limit is inclusive: a file of exactly `limit` bytes stays, while limit + 1 is moved. A
    // missing log is not an error.
    const Case cases[] = {
        {"over the limit, no backup yet", limit + 1, false, true},
        {"over the limit, an older backup", limit + (off_t{5} << 20), true, true},
        {"exactly at the limit", limit, true, false},
        {"under the limit", 4096, true, false},
        {"no log yet", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvix::testing::ScratchDir dir{"kelvix-stderrlog"};
        const std::string log = dir / "kelvix-tui.log";
        const std::string backup = dir / "kelvix-tui.log.1";
        if (c.log_size) make_sparse(log, *c.log_size, "last line of the earlier run\n");
        if (c.older_backup) std::ofstream(backup) << "older backup\n";

        // Returns true in every case: the move is either not needed or succeeds.
        EXPECT_TRUE(retire_stderr_log_if_larger(log, limit));

        if (c.moved) {
            EXPECT_FALSE(fs::exists(log));
            // The backup now holds the whole earlier log, which has replaced any older backup.
            EXPECT_EQ(fs::file_size(backup), static_cast<std::uintmax_t>(*c.log_size));
            EXPECT_EQ(tail_of(backup, 29), "last line of the earlier run\n");
        } else {
            EXPECT_EQ(fs::exists(log), c.log_size.has_value());
            if (c.log_size) {
                EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(*c.log_size));
            }
            if (c.older_backup) {
                EXPECT_EQ(slurp(backup), "older backup\n");
            } else {
                EXPECT_FALSE(fs::exists(backup));
            }
        }
    }
}

TEST(StderrLog, WhileUpTheOpenFileIsMovedAsideAndAFreshOnePutOnTheSameDescriptor) {
    kelvix::testing::ScratchDir dir{"kelvix-stderrlog"};
    const std::string log = dir / "kelvix-tui.log";
    const std::string backup = dir / "kelvix-tui.log.1";
    std::ofstream(backup) << "older backup\n";
    // A fixed mask, restored at the end, makes the mode checked below depend only on the 0600
    // given to open.
    const mode_t old_mask = ::umask(022);
    const int fd = open_stderr_log(log);
    ASSERT_GE(fd, 0);
    write_fd(fd, "early line\n");

    // At 11 bytes the file is far below the bound, so nothing moves and the older backup is
    // untouched.
    EXPECT_EQ(rotate_stderr_log_if_larger(fd, log, kStderrLogLimitWhileUp), LogRotation::Kept);
    EXPECT_EQ(slurp(backup), "older backup\n");

    // Grown past the bound under the open descriptor, as the wire log would make it.
    fs::resize_file(log, static_cast<std::uintmax_t>(kStderrLogLimitWhileUp));
    // Appended after the resize, this line leaves the file 21 bytes past the bound.
    write_fd(fd, "line before the move\n");
    ASSERT_EQ(rotate_stderr_log_if_larger(fd, log, kStderrLogLimitWhileUp), LogRotation::Rotated);
    write_fd(fd, "line after the move\n");

    // The moved file, whole, has replaced the older backup; its last 21 bytes are the line written
    // before the rotation.
    EXPECT_EQ(fs::file_size(backup), static_cast<std::uintmax_t>(kStderrLogLimitWhileUp) + 21);
    EXPECT_EQ(tail_of(backup, 21), "line before the move\n");
    EXPECT_EQ(slurp(log), "line after the move\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // dup2 gave fd the fresh file's status flags, so it must still be write-only and appending.
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(flags & O_APPEND) << "lines of several threads must not overwrite each other";

    // A fresh file is not moved again.
    EXPECT_EQ(rotate_stderr_log_if_larger(fd, log, kStderrLogLimitWhileUp), LogRotation::Kept);
    ::close(fd);
    ::umask(old_mask);
}

TEST(StderrLog, AFileThatCannotBeMovedStaysOnTheDescriptor) {
    kelvix::testing::ScratchDir dir{"kelvix-stderrlog"};
    const std::string log = dir / "kelvix-tui.log";
    const int fd = open_stderr_log(log);
    ASSERT_GE(fd, 0);
    // One byte past the bound. After the remove, the descriptor still reports that size, so the
    // rotation tries the rename, which fails with no file at the path.
    fs::resize_file(log, static_cast<std::uintmax_t>(kStderrLogLimitWhileUp) + 1);
    // Removed by the user while it was open: nothing is there to move.
    fs::remove(log);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    EXPECT_EQ(rotate_stderr_log_if_larger(fd, log, kStderrLogLimitWhileUp), LogRotation::Failed);
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    // The inode is the same before and after, so fd still points at its old file. No log or backup
    // was created.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(dir / "kelvix-tui.log.1"));
    ::close(fd);
}

}  // namespace
}  // namespace kelvix
