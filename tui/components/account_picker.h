// The account picker: the popup that lists the session's accounts and switches to the picked one.
#pragma once

#include <cstddef>
#include <vector>

#include "core/model/types.h"
#include "tui/components/account_picker_state.h"
#include "tui/components/context.h"
#include "tui/components/key_bindings.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

namespace account_picker {

// Puts the picker on the current account; false, with a word in the status line, when there is
// nothing to pick from.
bool open(AccountPicker& self, Context& ctx);
// Up/k and Down/j move round the list, Enter switches (live accounts only with allow_live) and
// closes, Esc and q close (KeyOutcome::Close).
KeyOutcome on_key(AccountPicker& self, Context& ctx, const KeyEvent& key);
// Puts the cursor back on its account after the account list changed (the first row when that
// account is no longer listed); only keeps it inside the list when it was never put on one.
void follow_accounts(AccountPicker& self, const std::vector<Account>& accounts);
// A paste picks and switches nothing; the status line says it was ignored.
void on_paste(Context& ctx);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const AccountPicker& self, const SessionView& view);

}  // namespace account_picker

}  // namespace kelvix::tui
