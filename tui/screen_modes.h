// What each mode of the screen does with a key press, a paste and a frame: the main view in
// Mode::Normal, the popup over it in the others. One table, one row per mode, routes the loop's
// keys and pastes and draws the popup of the frame; each row builds its component's context from
// the record: the session's data as a read-only view, the session's services, the status line.
#pragma once

#include <string_view>

#include "tui/app.h"
#include "tui/components/context.h"
#include "tui/components/main_view.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct ModeEntry {
    // Handles one key press; true exactly when the trader asked to quit. A popup that closes
    // itself gives the keys back to the main view.
    bool (*on_key)(App& app, const KeyEvent& key);
    // Handles one paste (its text has no control characters left).
    void (*on_paste)(App& app, std::string_view text);
    // Draws the popup over `area` (the whole screen); null for the main view, which every frame
    // draws first.
    void (*render)(widgets::Buffer& buf, const widgets::Rect& area, const App& app);
};

// The row of `mode`.
const ModeEntry& mode_entry(Mode mode);

// Where the record's session stands: connected while it holds a handle.
Connection connection_of(const App& app);
// The session's data in the record, as the components read it.
SessionView session_view(const App& app);

namespace main_view {
// The main view's keys on the record, as the loop hands them in Mode::Normal; true exactly when
// the trader asked to quit.
bool on_key(App& app, const KeyEvent& key);
}  // namespace main_view

// The main view's selections on the record (see tui/components/main_view.h); keeping them inside
// their lists also keeps the account picker on its account.
SelectionAnchor anchor_selections(const App& app);
void restore_selections(App& app, const SelectionAnchor& anchor);
void clamp_selections(App& app);

}  // namespace kelvix::tui
