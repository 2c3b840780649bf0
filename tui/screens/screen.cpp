/*
 * Draws a frame by rendering the main view from the session, then the current mode's popup, if
 * any, on top; draw_frame stores the frame size in the record before drawing.
 */
#include "tui/screens/screen.h"

#include "tui/components/main_view.h"
#include "tui/screen_modes.h"

namespace kelvix::tui {

void render(widgets::Buffer& buf, const widgets::Rect& r, const App& app, FrameMemo& memo) {
    const widgets::Rect area = r.intersect(buf.area());
    main_view::render(buf, area, app.screen.main_view, session_view(app), memo.main_view);
    // Drawn last so the popup covers the main view.
    if (const auto popup = mode_entry(app.screen.mode).render) popup(buf, area, app);
}

void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app) {
    FrameMemo memo;
    render(buf, area, app, memo);
}

void draw_frame(widgets::Buffer& buf, App& app, FrameMemo& memo) {
    app.screen.frame = buf.area();
    render(buf, buf.area(), app, memo);
}

}  // namespace kelvix::tui
