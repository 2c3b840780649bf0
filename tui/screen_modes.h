// What each mode of the screen does with a key press, a paste and a frame: the main view in
// Mode::Normal, the popup over it in the others. One table, one row per mode, routes the loop's
// keys and pastes and draws the popup of the frame.
#pragma once

#include <string_view>

#include "tui/app.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct ModeEntry {
    // Handles one key press; true exactly when the trader asked to quit.
    bool (*on_key)(App& app, const KeyEvent& key);
    // Handles one paste (its text has no control characters left).
    void (*on_paste)(App& app, std::string_view text);
    // Draws the popup over `area` (the whole screen); null for the main view, which every frame
    // draws first.
    void (*render)(widgets::Buffer& buf, const widgets::Rect& area, const App& app);
};

// The row of `mode`.
const ModeEntry& mode_entry(Mode mode);

}  // namespace kelvix::tui
