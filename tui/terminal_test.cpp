#include "tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/scratch_dir.h"

namespace kelvix::tui {
namespace {

using widgets::Buffer;
using widgets::Color;
using widgets::Style;

bool have_terminfo(const char* name) {
    for (const char* dir : {"/lib/terminfo", "/usr/share/terminfo", "/etc/terminfo"})
        if (std::filesystem::exists(std::string(dir) + "/" + name[0] + "/" + name)) return true;
    return false;
}

// Whether `out` holds an SGR sequence setting attribute `attr`, alone or after a reset.
bool has_sgr(const std::string& out, const std::string& attr) {
    return out.find("\x1b[" + attr + "m") != std::string::npos || out.find("\x1b[0;" + attr + "m") != std::string::npos;
}

// A terminal whose output goes into a temporary file and whose input is a pipe the test
// writes into.
struct FakeTty {
    FILE* out = std::tmpfile();
    int in_pipe[2] = {-1, -1};
    FILE* in = nullptr;
    long read_pos = 0;

    FakeTty() {
        if (::pipe(in_pipe) == 0) in = ::fdopen(in_pipe[0], "r");
    }
    ~FakeTty() {
        if (in) std::fclose(in);
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        if (out) std::fclose(out);
    }
    void type(std::string_view bytes) {
        ASSERT_EQ(::write(in_pipe[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    void close_input() {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    // What was written since the last call.
    std::string written() {
        std::fflush(out);
        std::fseek(out, 0, SEEK_END);
        const long end = std::ftell(out);
        std::string s(static_cast<std::size_t>(end - read_pos), '\0');
        std::fseek(out, read_pos, SEEK_SET);
        const std::size_t n = std::fread(s.data(), 1, s.size(), out);
        s.resize(n);
        read_pos = end;
        return s;
    }
};

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_terminfo("xterm-256color") || !have_terminfo("xterm")) GTEST_SKIP() << "no xterm terminfo entries";
        ::setenv("LINES", "5", 1);
        ::setenv("COLUMNS", "20", 1);
        ::unsetenv("NO_COLOR");
    }
    void TearDown() override {
        ::unsetenv("LINES");
        ::unsetenv("COLUMNS");
        ::unsetenv("NO_COLOR");
    }
};

TEST_F(TerminalTest, UnknownTerminalTypeIsAnErrorNotAnExit) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "no-such-terminal-kelvix");
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().to_string().find("no-such-terminal-kelvix"), std::string::npos) << t.error().to_string();
}

TEST_F(TerminalTest, TerminalTypeWithoutCursorAddressingIsRefused) {
    if (!have_terminfo("dumb")) GTEST_SKIP() << "no dumb terminfo entry";
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "dumb");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(),
              "IO error: cannot open the terminal: terminal type 'dumb' cannot address the cursor");
}

TEST_F(TerminalTest, FlushWritesOnlyTheCellsThatChanged) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ((*t)->size().width, 20);
    EXPECT_EQ((*t)->size().height, 5);
    Buffer b(20, 5);
    b.set_string(0, 0, "Hello — wörld", Style::on(Color::White, Color::Red).with_bold());
    b.set_string(0, 4, "bottom-right corner!", {});
    ASSERT_TRUE((*t)->flush(b).has_value());
    const std::string first = tty.written();
    EXPECT_NE(first.find("Hello — wörld"), std::string::npos);
    EXPECT_NE(first.find("\x1b[41m"), std::string::npos);  // red background
    EXPECT_NE(first.find("bottom-right corner"), std::string::npos);

    ASSERT_TRUE((*t)->flush(b).has_value());
    EXPECT_EQ(tty.written(), "");  // nothing changed, nothing written

    b.set_string(7, 2, "X", {});
    ASSERT_TRUE((*t)->flush(b).has_value());
    const std::string one = tty.written();
    EXPECT_NE(one.find('X'), std::string::npos);
    EXPECT_LT(one.size(), 24u) << one;  // a cursor move and one character, not a repaint
    ASSERT_TRUE((*t)->flush(b).has_value());
    EXPECT_EQ(tty.written(), "");              // the change is remembered
    (void)(*t)->restore();                     // a file is no terminal: ncurses cannot reset its modes
    EXPECT_TRUE((*t)->restore().has_value());  // the second time does nothing
}

// A combining mark reaches the terminal in its character's cell; a zero-width space does not
// reach it at all, its U+FFFD does.
TEST_F(TerminalTest, MarksAreWrittenWithTheirCharacter) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    tty.written();
    Buffer b(20, 5);
    b.set_string(0, 0, "Cafe\u0301 AA\u200BPL", {});
    ASSERT_TRUE((*t)->flush(b).has_value());
    const std::string out = tty.written();
    EXPECT_NE(out.find("Cafe\u0301 AA\uFFFDPL"), std::string::npos) << out;
    EXPECT_EQ(out.find("\u200B"), std::string::npos);
}

TEST_F(TerminalTest, EightColourTerminalShowsBrightColoursAsBold) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm");
    ASSERT_TRUE(t.has_value());
    tty.written();
    Buffer b(20, 5);
    b.set_string(0, 0, "dim", Style::of(Color::DarkGray));
    ASSERT_TRUE((*t)->flush(b).has_value());
    const std::string out = tty.written();
    EXPECT_NE(out.find("\x1b[30m"), std::string::npos) << "dark gray as black";
    EXPECT_TRUE(has_sgr(out, "1")) << "plus bold";
}

TEST_F(TerminalTest, NoColorTurnsColoursOffButKeepsHighlightsVisible) {
    ::setenv("NO_COLOR", "1", 1);
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    tty.written();
    Buffer b(20, 5);
    b.set_string(0, 0, "badge", Style::on(Color::White, Color::Red));
    b.set_string(0, 1, "green", Style::of(Color::Green));
    ASSERT_TRUE((*t)->flush(b).has_value());
    const std::string out = tty.written();
    for (const char* sgr : {"\x1b[41m", "\x1b[32m", "\x1b[37m", "\x1b[97m", "38;5", "48;5"})
        EXPECT_EQ(out.find(sgr), std::string::npos) << "colour sequence " << sgr + 1;
    EXPECT_TRUE(has_sgr(out, "7")) << "reverse video for the badge";
}

TEST_F(TerminalTest, PollDecodesKeysAndTimesOut) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    Terminal& term = **t;

    auto next_key = [&]() -> std::string {
        auto e = term.poll(500);
        if (!e) return "error: " + e.error().to_string();
        if (e->is_resize()) return "resize";
        if (!e->is_key()) return "none";
        return describe(e->key);
    };
    tty.type("q");
    EXPECT_EQ(next_key(), "q");
    tty.type("\x1b[1;2A");  // not in terminfo: our decoder must swallow it whole
    EXPECT_EQ(next_key(), "Shift+Up");
    tty.type("\x1b[A");
    EXPECT_EQ(next_key(), "Up");
    tty.type("\x1b");
    EXPECT_EQ(next_key(), "Esc");
    tty.type(
        "\x1b"
        "x");
    EXPECT_EQ(next_key(), "Alt+x");
    tty.type(
        "\x1b[1;2X"
        "\x03");
    const std::string after_unknown = next_key();
    EXPECT_TRUE(after_unknown == "none" || after_unknown == "Ctrl+c") << after_unknown;
    if (after_unknown == "none") {
        EXPECT_EQ(next_key(), "Ctrl+c");
    }
    EXPECT_EQ(term.poll(30)->kind, TermEvent::Kind::None);  // time-out
}

// Pasted text comes marked, so that it can never be taken for keys: the mode is on while the
// screen is up and off again afterwards.
TEST_F(TerminalTest, PastesArriveWholeWhileTheScreenIsUp) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    Terminal& term = **t;
    EXPECT_NE(tty.written().find("\x1b[?2004h"), std::string::npos) << "bracketed paste must be turned on";
    auto next = [&](uint64_t ms) -> std::string {
        auto e = term.poll(ms);
        if (!e) return "error: " + e.error().to_string();
        if (e->is_paste()) return "<paste:" + e->text + ">";
        if (e->is_key()) return describe(e->key);
        return "none";
    };
    tty.type("\x1b[200~Nice!\r\x1b[A\x1b[201~x");
    EXPECT_EQ(next(500), "<paste:Nice![A>");
    EXPECT_EQ(next(500), "x");

    // A paste whose end never comes: the keys typed meanwhile are text, until the wait for the
    // end is given up; then keys are keys again.
    tty.type("\x1b[200~5\r");
    std::string got = "none";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && got == "none"; ++i) {
        if (i == 2) tty.type("q");
        got = next(100);
    }
    EXPECT_EQ(got, "<paste:5q>");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "a pause is no end";
    tty.type("q");
    EXPECT_EQ(next(500), "q");

    (void)term.restore();
    EXPECT_NE(tty.written().find("\x1b[?2004l"), std::string::npos) << "bracketed paste must be turned off";
}

TEST_F(TerminalTest, ClosedInputIsAnError) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    tty.close_input();
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) failed = !(*t)->poll(300).has_value();
    EXPECT_TRUE(failed) << "a closed terminal input must end the loop, not spin";
}

TEST_F(TerminalTest, DiscardInputDropsTypedKeys) {
    FakeTty tty;
    auto t = Terminal::open_on(tty.out, tty.in, "xterm-256color");
    ASSERT_TRUE(t.has_value());
    tty.type("xyz");
    ASSERT_EQ(describe((*t)->poll(500)->key), "x");  // y and z are now in ncurses' buffer
    (*t)->discard_input();
    EXPECT_EQ((*t)->poll(50)->kind, TermEvent::Kind::None);
}

// The real take-over in a pseudo-terminal, in a child process: standard error goes to the log
// file while the screen is up, comes back afterwards, and the caller learns something was
// written.
TEST(TerminalTakeOver, StandardErrorGoesToTheLogWhileTheScreenIsUp) {
    if (!have_terminfo("xterm")) GTEST_SKIP() << "no xterm terminfo entry";
    const std::string home = ::testing::TempDir() + "kelvix-term-" + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TERM", "xterm", 1);
        auto t = Terminal::open();
        if (!t) std::_Exit(10);
        if ((*t)->stderr_log_path() != home + "/.local/share/kelvix/kelvix-tui.log") std::_Exit(11);
        std::fputs("[ws] diagnostic line\n", stderr);
        std::fflush(stderr);
        if (!(*t)->restore()) std::_Exit(12);
        if (!(*t)->stderr_log_written()) std::_Exit(13);
        if (stderr_log_notice(**t) != "Diagnostics were written to " + home + "/.local/share/kelvix/kelvix-tui.log\n")
            std::_Exit(14);
        if (!::isatty(STDERR_FILENO)) std::_Exit(15);
        std::fputs("AFTER-RESTORE\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
    }
    // Read the pty until the child ends, so it never blocks on a full pty buffer.
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream log(home + "/.local/share/kelvix/kelvix-tui.log");
    std::stringstream content;
    content << log.rdbuf();
    EXPECT_EQ(content.str(), "[ws] diagnostic line\n");
    EXPECT_EQ(screen.find("diagnostic"), std::string::npos) << "the line must not reach the screen";
    EXPECT_NE(screen.find("AFTER-RESTORE"), std::string::npos);
    std::filesystem::remove_all(home);
}

// The log file kept within bounds by the real take-over: a file left too large by earlier runs
// is moved aside before the screen starts, and one that grows too large while it is up is
// moved aside and replaced on standard error itself.
TEST(TerminalTakeOver, TheStandardErrorLogIsMovedAsideWhenTooLarge) {
    if (!have_terminfo("xterm")) GTEST_SKIP() << "no xterm terminfo entry";
    kelvix::testing::ScratchDir home{"kelvix-term-rotate"};
    const std::string log = home / ".local/share/kelvix/kelvix-tui.log";
    const std::string backup = log + ".1";
    std::filesystem::create_directories(home / ".local/share/kelvix");
    std::ofstream(backup) << "older backup\n";
    std::ofstream(log) << "earlier run\n";
    std::filesystem::resize_file(log, std::uintmax_t{40} << 20);  // sparse: takes no disk space
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TERM", "xterm", 1);
        auto t = Terminal::open();
        if (!t) std::_Exit(10);
        std::error_code ec;
        if (std::filesystem::file_size(backup, ec) != std::uintmax_t{40} << 20) std::_Exit(11);
        if (std::filesystem::file_size(log, ec) != 0) std::_Exit(12);
        (*t)->bound_stderr_log();
        if (std::filesystem::file_size(backup, ec) != std::uintmax_t{40} << 20) std::_Exit(13);  // a small file stays
        std::filesystem::resize_file(log, (std::uintmax_t{64} << 20) + 1, ec);
        std::fputs("[ws] before the move\n", stderr);
        std::fflush(stderr);
        (*t)->bound_stderr_log();
        std::fputs("[ws] after the move\n", stderr);
        std::fflush(stderr);
        if (!(*t)->restore()) std::_Exit(14);
        if (!(*t)->stderr_log_written()) std::_Exit(15);
        std::_Exit(0);
    }
    std::string screen;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::filesystem::file_size(backup), (std::uintmax_t{64} << 20) + 1 + 21);
    std::ifstream moved(backup, std::ios::binary);
    moved.seekg(-21, std::ios::end);
    std::string last(21, '\0');
    moved.read(last.data(), 21);
    EXPECT_EQ(last, "[ws] before the move\n");
    EXPECT_EQ(kelvix::testing::slurp(log), "[ws] after the move\n");
    EXPECT_EQ(screen.find("the move"), std::string::npos) << "the lines must not reach the screen";
}

// The crash path: without ncurses' help, the terminal's modes and standard error come back.
TEST(TerminalTakeOver, EmergencyRestoreGivesBackCookedModeAndStandardError) {
    if (!have_terminfo("xterm")) GTEST_SKIP() << "no xterm terminfo entry";
    const std::string home = ::testing::TempDir() + "kelvix-crash-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TERM", "xterm", 1);
        auto t = Terminal::open();
        if (!t) std::_Exit(10);
        struct termios raw_modes {};
        ::tcgetattr(STDIN_FILENO, &raw_modes);
        if (raw_modes.c_lflag & ICANON) std::_Exit(11);  // the screen is up in raw mode
        emergency_restore();
        struct termios modes {};
        ::tcgetattr(STDIN_FILENO, &modes);
        if (!(modes.c_lflag & ICANON) || !(modes.c_lflag & ECHO)) std::_Exit(12);
        if (!::isatty(STDERR_FILENO)) std::_Exit(13);
        emergency_restore();  // a second call does nothing
        std::_Exit(0);
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << "the alternate screen must be left";
    EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos) << "pastes come marked while the screen is up";
    EXPECT_NE(out.rfind("\x1b[?2004l"), std::string::npos) << "and are typed again after the crash";
    EXPECT_GT(out.rfind("\x1b[?2004l"), out.find("\x1b[?2004h"));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kelvix::tui
