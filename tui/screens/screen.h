// Drawing the whole screen from the application record: the main view, and the popup of the
// current mode over it.
#pragma once

#include "tui/app.h"
#include "tui/components/main_view_state.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

// What drawing keeps from one frame to the next, held by whoever draws the frames.
struct FrameMemo {
    OrdersDrawMemo main_view;
};

// Draws one frame of `app` into `area` of `buf`. Any size, down to nothing, is fine. Changes
// nothing in the record but the tables' scroll offsets; `memo` carries what the frames before
// this one worked out.
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app, FrameMemo& memo);
// The same with a memory of its own, for a single frame.
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);

// One frame as the loop draws it, over the whole of `buf`: the record takes the frame's size
// (the keys' layout follows it), then the frame is drawn.
void draw_frame(widgets::Buffer& buf, App& app, FrameMemo& memo);

}  // namespace kelvix::tui
