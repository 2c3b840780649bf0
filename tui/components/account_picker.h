// The account picker: the popup that lists the session's accounts and switches to the picked one.
#pragma once

#include <cstddef>

#include "tui/components/account_picker_state.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct App;

namespace account_picker {

// Opens the picker on the current account; says why in the status line when there is nothing
// to pick from.
void open(App& app);
// Up/k and Down/j move round the list, Enter switches (live accounts only with allow_live),
// Esc and q close.
void on_key(App& app, const KeyEvent& key);
// Puts the cursor back on its account after the account list changed (the first row when that
// account is no longer listed); only keeps it inside the list when it was never put on one.
void follow_accounts(App& app);
// A paste picks and switches nothing; the status line says it was ignored.
void on_paste(App& app);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);

}  // namespace account_picker

}  // namespace kelvix::tui
