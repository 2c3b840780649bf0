#include "tui/screens/screen.h"

#include "tui/components/main_view.h"
#include "tui/screen_modes.h"

namespace kelvix::tui {

void render(widgets::Buffer& buf, const widgets::Rect& r, const App& app) {
    const widgets::Rect area = r.intersect(buf.area());
    main_view::render(buf, area, app);
    if (const auto popup = mode_entry(app.screen.mode).render) popup(buf, area, app);
}

}  // namespace kelvix::tui
