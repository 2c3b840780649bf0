#include "tui/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"
#include "tui/app.h"
#include "tui/main_loop.h"
#include "tui/screens/screen.h"
#include "tui/terminal.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

namespace {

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
        render(buf_, widgets::Rect{0, 0, w, h}, app);
        return term_.flush(buf_);
    }
    Result<TermEvent> poll(uint64_t timeout_ms) override { return term_.poll(timeout_ms); }
    void discard_input() override { term_.discard_input(); }

private:
    Terminal& term_;
    widgets::Buffer buf_;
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
        auto opened = Terminal::open();
        if (!opened) finish(1, fmt::format("TUI error: {}\n", opened.error().to_string()));
        term = std::move(*opened);
        TerminalScreen screen(*term);
        Status ran = run_tui(app, screen);
        // Given back before anything is printed, also after a failure, so the message lands on
        // the normal screen in cooked mode.
        Status restored = term->restore();
        finish(ran && restored ? 0 : 1, exit_report(ran, restored, app.order_log_loss + stderr_log_notice(*term)));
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
