// The main loop of the terminal: one pass picks up a connect result, drains the broker's events,
// keeps the session order list and the selections in step, follows the active symbol, redraws
// and hands at most one key to the component of the current mode.
#pragma once

#include <cstdint>

#include "core/model/error.h"
#include "tui/app.h"
#include "tui/keys.h"
#include "tui/screen_modes.h"  // for the keys of each mode on the record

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

// Runs passes until the user quits or a quit signal (core/process/quit_signal.h) arrives, then
// disconnects. Returns an error when the screen fails, after disconnecting too, unless a quit
// signal has arrived by then (a terminal that hung up).
Status run_tui(App& app, LoopScreen& screen);

// The part of a pass before the redraw: takes in the connect thread's result and the waiting
// broker events, merges the session order list, keeps the table selections on their rows and
// follows the active symbol.
void update_before_draw(App& app);
// Hands one key press or paste to the component of the current mode (anything else is
// ignored). True: the user asked to quit.
bool handle_event(App& app, const TermEvent& event);

}  // namespace kelvix::tui
