#include "tui/screens/screen.h"

#include "tui/components/account_picker.h"
#include "tui/components/config_editor.h"
#include "tui/components/main_view.h"
#include "tui/components/order_form.h"

namespace kelvix::tui {

void render(widgets::Buffer& buf, const widgets::Rect& r, const App& app) {
    const widgets::Rect area = r.intersect(buf.area());
    main_view::render(buf, area, app);
    switch (app.screen.mode) {
        case Mode::Normal: break;
        case Mode::OrderEntry: order_form::render(buf, area, app); break;
        case Mode::AccountSwitch: account_picker::render(buf, area, app); break;
        case Mode::ConfigEditor: config_editor::render(buf, area, app); break;
    }
}

}  // namespace kelvix::tui
