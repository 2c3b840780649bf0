// The configuration editor: the popup that edits the broker, the login and the account settings
// and saves them to the loaded file and the secret store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/config.h"
#include "core/model/error.h"
#include "tui/components/config_editor_state.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct App;

namespace config_editor {
// Tab and Shift+Tab walk the fields the broker shows, Left, Right and Space flip a choice, Enter
// saves, Esc closes.
void on_key(App& app, const KeyEvent& key);
// A paste goes into the focused text field as text, as far as it fits; a choice takes none.
void on_paste(App& app, std::string_view text);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);
}  // namespace config_editor

// Flips the choice under the editor's focus.
void toggle_cfg_field(App& app);

}  // namespace kelvix::tui
