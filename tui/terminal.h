// The real terminal: ncursesw set-up and tear-down, one event poll, and the flush that
// copies a drawn buffer to the screen writing only the cells that changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/model/error.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct TermSize {
    int width = 0;
    int height = 0;
};

class Terminal {
public:
    // Takes the terminal over (alternate screen, raw mode, keypad, colours). When standard error
    // is a terminal it is pointed at the log file for the life of the screen (a file left too
    // large by earlier runs is moved aside first). Never exits the process: a terminal ncurses
    // cannot drive is an error.
    static Result<std::unique_ptr<Terminal>> open();
    // The same over other streams and a named terminal type, standard error left alone: for
    // tests and benchmarks that watch what would be written to a terminal.
    static Result<std::unique_ptr<Terminal>> open_on(FILE* out, FILE* in, const char* term_type);

    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The current size in cells (follows a resize).
    TermSize size() const;

    // Copies `buf` to the screen; ncurses writes only the cells that differ from the last
    // frame. A buffer of another size than the terminal is clipped.
    Status flush(const widgets::Buffer& buf);

    // Waits at most `timeout_ms` for one event (clamped to INT_MAX). A None event means the
    // time ran out or the input was swallowed (an unknown escape sequence). An error means the
    // terminal's input is gone (hang-up, closed standard input).
    Result<TermEvent> poll(uint64_t timeout_ms);

    // Throws away every key typed but not yet read.
    void discard_input();

    // Once a pass: when the file standard error was pointed at has grown past its bound, moves
    // it aside and starts a fresh one (see core/process/stderr_log.h). Does nothing when standard error
    // was left alone.
    void bound_stderr_log();

    // Gives the terminal back: leaves raw mode and the alternate screen, shows the cursor,
    // hands standard error back. Safe to call more than once. A terminal that has hung up gets
    // nothing written to it (only standard error is handed back).
    Status restore();

    // Where standard error went while the screen was up (empty when it was left alone), and
    // whether anything was written there. Valid after restore().
    const std::string& stderr_log_path() const { return log_path_; }
    bool stderr_log_written() const;

private:
    Terminal() = default;
    static Result<std::unique_ptr<Terminal>> start(std::unique_ptr<Terminal> t, FILE* out, FILE* in,
                                                   const char* term_type);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string log_path_;
};

// Restores the terminal from a crash handler: async-signal-tolerant, takes no lock, safe when
// no terminal is open or it was already restored.
void emergency_restore();

// The line to print after the screen is gone when something was written to standard error
// while it was up ("Diagnostics were written to {path}\n"), else empty.
std::string stderr_log_notice(const Terminal& t);

}  // namespace kelvix::tui
