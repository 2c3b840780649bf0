// The configuration editor: the popup that edits the broker, the login and the account settings,
// and has the session save them to the loaded file and the secret store.
#pragma once

#include <string_view>

#include "tui/components/config_editor_state.h"
#include "tui/components/context.h"
#include "tui/components/key_bindings.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

namespace config_editor {
// Tab and Shift+Tab walk the fields the broker shows, Left, Right and Space flip a choice, Enter
// saves (and closes once saved), Esc closes: KeyOutcome::Close.
KeyOutcome on_key(ConfigEditor& self, Context& ctx, const KeyEvent& key);
// A paste goes into the focused text field as text, as far as it fits; a choice takes none.
void on_paste(ConfigEditor& self, std::string_view text);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const ConfigEditor& self);
}  // namespace config_editor

// Flips the choice under the editor's focus.
void toggle_cfg_field(ConfigEditor& self);

}  // namespace kelvix::tui
