#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "tui/app.h"
#include "tui/main_loop.h"
#include "core/process/quit_signal.h"
#include "tui/screens/screen.h"
#include "tui/terminal.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

namespace {

constexpr uint64_t kQuitCheckMs = 100;

class TerminalScreen : public LoopScreen {
public:
    explicit TerminalScreen(Terminal& t) : term_(t) {}

    Status draw(App& app) override {
        // One fstat a pass keeps the wire log's file within bounds however long the session runs.
        term_.bound_stderr_log();
        TermSize size = term_.size();
        auto w = static_cast<uint16_t>(std::clamp(size.width, 0, 65535));
        auto h = static_cast<uint16_t>(std::clamp(size.height, 0, 65535));
        if (buf_.width() != w || buf_.height() != h) buf_ = widgets::Buffer(w, h);
        buf_.clear();
        draw_frame(buf_, app, memo_);
        return term_.flush(buf_);
    }
    // Waits in slices of at most kQuitCheckMs, so that a quit signal is seen within one even
    // when the redraw interval is longer (the signal cuts ncurses' wait short, but nothing
    // promises it does not wait again for the rest).
    Result<TermEvent> poll(uint64_t timeout_ms) override {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t total = std::min<uint64_t>(timeout_ms, INT_MAX);
        uint64_t left = total;
        for (;;) {
            Result<TermEvent> ev = term_.poll(std::min(left, kQuitCheckMs));
            if (!ev || ev->kind != TermEvent::Kind::None || quit_signal() != 0) return ev;
            const auto waited = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            if (waited >= total) return ev;
            left = total - waited;
        }
    }
    void discard_input() override { term_.discard_input(); }

private:
    Terminal& term_;
    widgets::Buffer buf_;
    FrameMemo memo_;
};

[[noreturn]] void finish(int status, const std::string& message) {
    if (!message.empty()) debug::write_stderr(message);
    std::fflush(stdout);
    std::fflush(stderr);
    // Connect, stream and order-log threads may still run detached; static destructors must not
    // pull their globals away under them.
    std::_Exit(status);
}

}  // namespace

std::string exit_report(const Status& ran, const Status& restored, const std::string& notice) {
    std::string out;
    if (!ran) out = fmt::format("TUI error: {}\n", ran.error().to_string());
    else if (!restored) out = fmt::format("TUI error: {}\n", restored.error().to_string());
    // The log file is named after a failure too: that is when its lines are wanted most.
    return out + notice;
}

int run_ui(Config config, std::string config_path) {
    std::unique_ptr<Terminal> term;
    try {
        App app = make_app(std::move(config), std::move(config_path));
        install_quit_signals();
        auto opened = Terminal::open();
        if (!opened) finish(1, fmt::format("TUI error: {}\n", opened.error().to_string()));
        term = std::move(*opened);
        TerminalScreen screen(*term);
        Status ran = run_tui(app, screen);
        // Given back before anything is printed, also after a failure, so the message lands on
        // the normal screen in cooked mode.
        Status restored = term->restore();
        // After a quit signal the status says which one, the way a shell reports a death by it.
        const int sig = quit_signal();
        const int status = sig != 0 ? 128 + sig : ran && restored ? 0 : 1;
        finish(status, exit_report(ran, restored, app.journal.order_log_loss + stderr_log_notice(*term)));
    } catch (const std::exception& e) {
        std::string notice;
        if (term) {
            (void)term->restore();
            notice = stderr_log_notice(*term);
        }
        finish(1, fmt::format("TUI error: {}\n", e.what()) + notice);
    } catch (...) {
        std::string notice;
        if (term) {
            (void)term->restore();
            notice = stderr_log_notice(*term);
        }
        finish(1, "TUI error: unknown failure\n" + notice);
    }
}

}  // namespace kelvix::tui
