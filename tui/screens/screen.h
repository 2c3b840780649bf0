// Drawing the whole screen from the application record: the main view, and the popup of the
// current mode over it.
#pragma once

#include "tui/app.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

// Draws one frame of `app` into `area` of `buf`. Any size, down to nothing, is fine. Changes
// nothing in the record but the tables' scroll offsets.
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);

}  // namespace kelvix::tui
