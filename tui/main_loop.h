// The main loop of the terminal: one pass picks up a connect result, drains the broker's events,
// keeps the session order list and the selections in step, follows the active symbol, redraws
// and handles at most one key. Also the connect thread and the disconnect.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.h"
#include "tui/app.h"
#include "tui/keys.h"

namespace kelvix::tui {

// What the loop needs from the screen; the real terminal and the tests' fake both provide it.
class LoopScreen {
public:
    virtual ~LoopScreen() = default;
    // Draws one whole frame of the record and writes it out.
    virtual Status draw(App& app) = 0;
    // Waits at most `timeout_ms` for one terminal event.
    virtual Result<TermEvent> poll(uint64_t timeout_ms) = 0;
    // Throws away every input event that is waiting.
    virtual void discard_input() = 0;
};

// Runs passes until the user quits or a quit signal (tui/quit_signal.h) arrives, then
// disconnects. Returns an error when the screen fails, after disconnecting too, unless a quit
// signal has arrived by then (a terminal that hung up).
Status run_tui(App& app, LoopScreen& screen);

// Steps 1 to 5 of a pass: connect result, events, session orders, selection limits, active symbol.
void update_before_draw(App& app);
// Step 7 for one event: a key press goes to the handler of the current mode. True: quit.
bool handle_event(App& app, const TermEvent& event);

// Starts the connect thread for the record's configuration.
void start_connect(App& app);
// Ends the session and resets the record.
void do_disconnect(App& app);

// Remembers which order and position the table selections point at, so that they can be put
// back on the same rows after the lists changed underneath them.
struct SelectionAnchor {
    std::optional<std::string> order_key;
    std::optional<std::string> position;
};
SelectionAnchor anchor_selections(const App& app);
// Moves each selection onto its remembered row when that row is still listed, then clamps.
void restore_selections(App& app, const SelectionAnchor& anchor);

// The SQLite order log of tui/order_logger.h behind the loop's seam (its database below HOME).
std::expected<std::shared_ptr<OrderLog>, std::string> start_sqlite_order_log();

// Writes one line to the debug log (adds nothing to it).
void debug_line(std::string_view line);

// The text of the hotkeys' and the status line's whole-number quantities: towards zero, 0 for
// not-a-number, the nearest end beyond the 64-bit range.
int64_t whole_number(double v);

}  // namespace kelvix::tui
