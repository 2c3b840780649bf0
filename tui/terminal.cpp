#include "tui/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string_view>
#include <system_error>

#include "core/process/stderr_log.h"
#include "tui/terminal_caps.h"

namespace kelvix::tui {

namespace {

using widgets::Buffer;
using widgets::Cell;
using widgets::Color;

// Longest wait for the rest of an escape sequence once its ESC has arrived; the same delay
// ncurses is given, so a lone Esc is reported within about twice this.
constexpr int kEscDelayMs = 25;
// How much input one poll reads at most to finish a sequence; a terminal that streams
// garbage cannot hold the loop.
constexpr int kMaxSequenceReads = 4096;
// How long a paste may pause before its end marker is given up on. Terminals send a paste in one
// go, a slow link in pieces; a terminal that never sends the marker must not keep the keys
// typed after it as pasted text for ever.
constexpr auto kPasteEndWait = std::chrono::milliseconds(2000);
// Bracketed paste: the terminal wraps pasted text in markers instead of typing it.
constexpr char kPasteModeOn[] = "\x1b[?2004h";
constexpr char kPasteModeOff[] = "\x1b[?2004l";

// What a crash handler needs to give the terminal back, kept outside any lock: the terminal's
// modes from before the take-over (written before g_screen_up is set) and the real stderr.
std::atomic<bool> g_screen_up{false};
std::atomic<int> g_saved_stderr{-1};
struct termios g_shell_modes {};
int g_tty_fd = -1;

bool locale_is_utf8() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

void set_up_locale() {
    std::setlocale(LC_ALL, "");
    if (!locale_is_utf8()) {
        // ncursesw draws multi-byte text only under a UTF-8 character type; the rest of the
        // user's locale (numbers, messages) is left alone.
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
    }
}

std::string stderr_log_file() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + "/.local/share/kelvix/kelvix-tui.log";
}

// A terminal that hung up (its window closed) or a pipe whose reader left: writing the
// restore sequences there only earns EIO or SIGPIPE.
bool output_gone(int fd) {
    if (fd < 0) return false;
    struct pollfd pfd {
        fd, POLLOUT, 0
    };
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool make_parent_dirs(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        const std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

struct Terminal::Impl {
    SCREEN* screen = nullptr;
    bool open = false;
    bool colour = false;
    bool bright = false;      // the terminal has the 16 colours, not 8
    bool default_bg = false;  // use_default_colors worked: -1 is the terminal's own colour
    std::map<std::pair<int, int>, short> pairs;
    short next_pair = 1;
    Buffer last;         // what the screen shows, to skip unchanged cells
    TermSize last_size;  // the terminal's size when `last` was written
    int in_fd = -1;
    int out_fd = -1;
    FILE* out = nullptr;
    KeyDecoder decoder;
    std::chrono::steady_clock::time_point last_input{};
    int input_failures = 0;

    int saved_stderr = -1;       // the terminal's standard error while fd 2 points at the log
    off_t log_size_at_open = 0;  // of the file on fd 2 now (0 for one started while up)
    bool log_written = false;
    bool log_rotation_failed = false;  // the folder refused the move once: stop trying every pass

    short pair_for(Color fg, Color bg, attr_t& attrs);
    void put_cell(int y, int x, const Cell& c);
    TermEvent read_event(int timeout_ms, bool& failed);
};

short Terminal::Impl::pair_for(Color fg, Color bg, attr_t& attrs) {
    auto map_colour = [&](Color c, bool is_fg) -> int {
        if (c == Color::Default) return default_bg ? -1 : (is_fg ? COLOR_WHITE : COLOR_BLACK);
        int n = static_cast<int>(c);
        if (n >= 8 && !bright) {
            // Eight-colour terminals show the bright half as the normal colour in bold.
            if (is_fg) attrs |= A_BOLD;
            n -= 8;
        }
        return n;
    };
    const int f = map_colour(fg, true);
    const int b = map_colour(bg, false);
    if (f == -1 && b == -1) return 0;
    const auto key = std::make_pair(f, b);
    if (auto it = pairs.find(key); it != pairs.end()) return it->second;
    if (next_pair >= COLOR_PAIRS || next_pair == SHRT_MAX) return 0;  // out of pairs: default colours
    const short p = next_pair++;
    init_pair(p, static_cast<short>(f), static_cast<short>(b));
    pairs.emplace(key, p);
    return p;
}

void Terminal::Impl::put_cell(int y, int x, const Cell& c) {
    attr_t attrs = c.bold ? A_BOLD : A_NORMAL;
    short pair = 0;
    if (colour) {
        pair = pair_for(c.fg, c.bg, attrs);
    } else if (c.bg != Color::Default) {
        // Without colour a highlighted cell (a selection, a badge) is shown in reverse video.
        attrs |= A_REVERSE;
    }
    // The character and its combining marks, as one cell (ncursesw takes up to CCHARW_MAX).
    wchar_t wch[1 + widgets::kMaxMarksPerCell + 1] = {static_cast<wchar_t>(c.ch)};
    int n = 1;
    for (char32_t m : c.marks)
        if (m != 0 && n < CCHARW_MAX) wch[n++] = static_cast<wchar_t>(m);
    cchar_t cc;
    setcchar(&cc, wch, attrs, pair, nullptr);
    // The bottom-right cell reports ERR because the cursor cannot move past it; the cell is
    // still written.
    mvwadd_wch(stdscr, y, x, &cc);
}

Result<std::unique_ptr<Terminal>> Terminal::open() {
    set_up_locale();
    std::unique_ptr<Terminal> t(new Terminal());
    t->impl_ = std::make_unique<Impl>();
    Impl& im = *t->impl_;

    if (::isatty(STDERR_FILENO)) {
        // Diagnostics from the back ends would be painted over the screen and stay there.
        const std::string path = stderr_log_file();
        if (!path.empty() && make_parent_dirs(path)) {
            // A file that cannot be moved aside is appended to as before.
            (void)retire_stderr_log_if_larger(path, kStderrLogLimitAtStart);
            const int fd = open_stderr_log(path);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0) im.log_size_at_open = st.st_size;
                std::fflush(stderr);
                im.saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
                if (im.saved_stderr >= 0 && ::dup2(fd, STDERR_FILENO) >= 0) {
                    t->log_path_ = path;
                    g_saved_stderr.store(im.saved_stderr);
                } else if (im.saved_stderr >= 0) {
                    ::close(im.saved_stderr);
                    im.saved_stderr = -1;
                }
                ::close(fd);
            }
        }
    }

    return start(std::move(t), stdout, stdin, std::getenv("TERM"));
}

Result<std::unique_ptr<Terminal>> Terminal::open_on(FILE* out, FILE* in, const char* term_type) {
    set_up_locale();
    std::unique_ptr<Terminal> t(new Terminal());
    t->impl_ = std::make_unique<Impl>();
    return start(std::move(t), out, in, term_type);
}

Result<std::unique_ptr<Terminal>> Terminal::start(std::unique_ptr<Terminal> t, FILE* out, FILE* in, const char* term) {
    Impl& im = *t->impl_;
    g_tty_fd = -1;
    if (::tcgetattr(::fileno(in), &g_shell_modes) == 0) g_tty_fd = ::fileno(in);
    im.screen = newterm(term, out, in);
    if (!im.screen) {
        const std::string name = term ? term : "";
        (void)t->restore();
        return fail(Error::io(name.empty() ? "cannot open the terminal: TERM is not set"
                                           : "cannot open the terminal: unknown terminal type '" + name + "'"));
    }
    set_term(im.screen);
    im.in_fd = ::fileno(in);
    im.out_fd = ::fileno(out);
    im.out = out;
    im.open = true;
    g_screen_up.store(true);
    if (!current_terminal_addresses_cursor()) {
        // A "dumb" terminal would take the frames as lines and show a blank or garbled screen.
        const std::string name = term ? term : "";
        (void)t->restore();
        return fail(Error::io("cannot open the terminal: terminal type '" + name + "' cannot address the cursor"));
    }

    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(kEscDelayMs);
    curs_set(0);
    leaveok(stdscr, TRUE);
    scrollok(stdscr, FALSE);

    const char* no_color = std::getenv("NO_COLOR");
    const bool want_colour = !(no_color && *no_color);
    if (want_colour && has_colors() && start_color() == OK) {
        im.colour = true;
        im.default_bg = use_default_colors() == OK;
        im.bright = COLORS >= 16;
    }

    if (erase() == ERR || refresh() == ERR) {
        (void)t->restore();
        return fail(Error::io("cannot clear the terminal"));
    }
    std::fputs(kPasteModeOn, out);
    std::fflush(out);
    return t;
}

Terminal::~Terminal() { (void)restore(); }

TermSize Terminal::size() const {
    if (!impl_ || !impl_->open) return {};
    int h = 0, w = 0;
    getmaxyx(stdscr, h, w);
    return TermSize{w < 0 ? 0 : w, h < 0 ? 0 : h};
}

Status Terminal::flush(const Buffer& buf) {
    Impl& im = *impl_;
    if (!im.open) return fail(Error::io("terminal is not open"));
    const TermSize sz = size();
    const int w = std::min<int>(sz.width, buf.width());
    const int h = std::min<int>(sz.height, buf.height());
    if (im.last.width() != buf.width() || im.last.height() != buf.height() || im.last_size.width != sz.width ||
        im.last_size.height != sz.height) {
        // A new size: ncurses has already resized its screen; start from a clean one.
        erase();
        clearok(curscr, TRUE);
        im.last = buf;
        im.last_size = sz;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Cell& c = buf.at(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
                if (c.ch != 0) im.put_cell(y, x, c);
            }
    } else {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto ux = static_cast<uint16_t>(x), uy = static_cast<uint16_t>(y);
                const Cell& c = buf.at(ux, uy);
                // What was drawn is kept cell by cell: most of a frame is as before.
                Cell& last = im.last.at(ux, uy);
                if (c == last) continue;
                last = c;
                if (c.ch == 0) {
                    // The right half of a wide character comes with its left half; when only this half
                    // changed, redraw the left one.
                    if (x > 0) im.put_cell(y, x - 1, buf.at(static_cast<uint16_t>(x - 1), uy));
                    continue;
                }
                im.put_cell(y, x, c);
            }
    }
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) return fail(Error::io("cannot write to the terminal"));
    return {};
}

TermEvent Terminal::Impl::read_event(int timeout_ms, bool& failed) {
    failed = false;
    const auto start = std::chrono::steady_clock::now();
    wtimeout(stdscr, timeout_ms);
    wint_t wc = 0;
    errno = 0;
    const int rc = wget_wch(stdscr, &wc);
    if (rc == ERR) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // ncurses reports a closed or hung-up input as ERR at once, like a time-out. A hang-up
        // shows in poll(); an end of input does not, but a wait that ended far too early, again
        // and again, is the input gone.
        struct pollfd pfd {
            in_fd, POLLIN, 0
        };
        if (in_fd >= 0 && ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            failed = true;
        } else if (timeout_ms > 20 && waited + 10 < timeout_ms && errno != EINTR) {
            if (++input_failures >= 3) failed = true;
        } else {
            input_failures = 0;
        }
        if (!failed && decoder.in_paste() && std::chrono::steady_clock::now() - last_input >= kPasteEndWait) {
            decoder.end_paste();
            return decoder.next();
        }
        return TermEvent::none();
    }
    input_failures = 0;
    decoder.feed_curses(rc == KEY_CODE_YES, static_cast<uint32_t>(wc));
    for (int reads = 0; decoder.pending() && reads < kMaxSequenceReads; ++reads) {
        wtimeout(stdscr, kEscDelayMs);
        const int more = wget_wch(stdscr, &wc);
        if (more == ERR) break;
        decoder.feed_curses(more == KEY_CODE_YES, static_cast<uint32_t>(wc));
    }
    last_input = std::chrono::steady_clock::now();
    if (decoder.pending()) decoder.idle();
    return decoder.next();
}

Result<TermEvent> Terminal::poll(uint64_t timeout_ms) {
    Impl& im = *impl_;
    if (!im.open) return fail(Error::io("terminal is not open"));
    if (im.decoder.has_event()) return im.decoder.next();
    const int ms = timeout_ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
    bool failed = false;
    TermEvent e = im.read_event(ms, failed);
    if (failed) return fail(Error::io("terminal input closed"));
    return e;
}

void Terminal::discard_input() {
    Impl& im = *impl_;
    if (!im.open) return;
    flushinp();
    // flushinp empties the kernel's queue only for a real terminal; read off whatever else is
    // already there (bounded, without waiting).
    wtimeout(stdscr, 0);
    wint_t wc = 0;
    for (int i = 0; i < kMaxSequenceReads && wget_wch(stdscr, &wc) != ERR; ++i) {}
    while (im.decoder.has_event()) (void)im.decoder.next();
    im.decoder.idle();
    while (im.decoder.has_event()) (void)im.decoder.next();
}

void Terminal::bound_stderr_log() {
    if (!impl_) return;
    Impl& im = *impl_;
    if (im.saved_stderr < 0 || im.log_rotation_failed) return;
    switch (rotate_stderr_log_if_larger(STDERR_FILENO, log_path_, kStderrLogLimitWhileUp)) {
        case LogRotation::Kept: return;
        case LogRotation::Rotated:
            // It grew past the limit while the screen was up, so something was written.
            im.log_written = true;
            im.log_size_at_open = 0;
            return;
        case LogRotation::Failed: im.log_rotation_failed = true; return;
    }
}

Status Terminal::restore() {
    if (!impl_) return {};
    Impl& im = *impl_;
    Status result;
    if (im.open) {
        im.open = false;
        g_screen_up.store(false);
        if (!output_gone(im.out_fd)) {
            curs_set(1);
            // endwin leaves raw mode and the alternate screen (rmcup) and shows the cursor.
            if (endwin() == ERR) result = fail(Error::io("cannot restore the terminal"));
            std::fputs(kPasteModeOff, im.out);
            std::fflush(im.out);
            std::fflush(stdout);
            delscreen(im.screen);
        }
        // Else there is no terminal left to give back; the screen's memory goes with the process.
        im.screen = nullptr;
    }
    if (im.saved_stderr >= 0) {
        std::fflush(stderr);
        g_saved_stderr.store(-1);
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) == 0 && st.st_size > im.log_size_at_open) im.log_written = true;
        ::dup2(im.saved_stderr, STDERR_FILENO);
        ::close(im.saved_stderr);
        im.saved_stderr = -1;
    }
    return result;
}

bool Terminal::stderr_log_written() const { return impl_ && impl_->log_written; }

std::string stderr_log_notice(const Terminal& t) {
    if (t.stderr_log_path().empty() || !t.stderr_log_written()) return {};
    return "Diagnostics were written to " + t.stderr_log_path() + "\n";
}

void emergency_restore() {
    // Runs inside a signal handler: only async-signal-safe calls, no ncurses (it may hold its own
    // state half-written when the crash happened).
    if (g_screen_up.exchange(false)) {
        if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_shell_modes);
        // Reset colours, leave the alternate screen, show the cursor, normal cursor keys, pastes
        // typed again.
        static constexpr char kLeave[] = "\x1b[0m\x1b[?1049l\x1b[?25h\x1b[?1l\x1b>\x1b[?2004l";
        ssize_t n = ::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
        (void)n;
    }
    const int saved = g_saved_stderr.exchange(-1);
    if (saved >= 0) ::dup2(saved, STDERR_FILENO);
}

}  // namespace kelvix::tui
