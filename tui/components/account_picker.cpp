#include "tui/components/account_picker.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/time_util.h"
#include "tui/app.h"
#include "tui/components/popup.h"
#include "tui/util.h"
#include "tui/widgets/layout.h"

namespace kelvix::tui {

using widgets::Buffer;
using widgets::Rect;

namespace {

void switch_to_picked(App& app) {
    const auto& accounts = app.app_state.accounts;
    if (!app.handle || app.account_picker.selected >= accounts.size()) return;
    const Account acct = accounts[app.account_picker.selected];
    if (!app.config.account.allow_live && !acct.is_paper()) {
        app.status_line = fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", acct.id);
        return;
    }
    auto r = app.handle->switch_account(acct.id);
    if (!r) {
        app.status_line = fmt::format("Switch error: {}", r.error().to_string());
    } else {
        // The old account's orders would otherwise be merged straight back on the next pass, and
        // an Interactive Brokers session sends no event of its own after a switch.
        app.app_state.apply(ev::AccountSwitched{acct.id});
        app.session_orders.clear();
        app.status_line = fmt::format("Switching to {}", acct.id);
        auto [from, to] = today_order_range_ms();
        if (auto st = app.handle->request_order_history(from, to); !st) {
            debug_line(fmt::format("request_order_history after switch failed: {}\n", st.error().to_string()));
        }
    }
    app.mode = Mode::Normal;
}

}  // namespace

void account_picker::open(App& app) {
    if (!app.handle) {
        app.status_line = "Not connected";
        return;
    }
    const auto& accounts = app.app_state.accounts;
    if (accounts.empty()) {
        app.status_line = "No accounts available";
        return;
    }
    if (app.app_state.current_account) {
        app.account_picker.selected = 0;
        for (size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == app.app_state.current_account->id) {
                app.account_picker.selected = i;
                break;
            }
        }
    }
    app.mode = Mode::AccountSwitch;
}

void account_picker::on_key(App& app, const KeyEvent& key) {
    size_t n = app.app_state.accounts.size();
    bool up = key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == U'k');
    bool down = key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == U'j');
    if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == U'q')) {
        app.mode = Mode::Normal;
    } else if (up) {
        if (n > 0)
            app.account_picker.selected = app.account_picker.selected == 0 ? n - 1 : app.account_picker.selected - 1;
    } else if (down) {
        if (n > 0) app.account_picker.selected = (app.account_picker.selected + 1) % n;
    } else if (key.code == KeyCode::Enter) {
        switch_to_picked(app);
    }
}

void account_picker::render(Buffer& buf, const Rect& area, const App& app) {
    using namespace popup;
    const auto& accounts = app.app_state.accounts;
    const uint16_t want_h = static_cast<uint16_t>(std::min<std::size_t>(area.height, accounts.size() + 4));
    const Rect r = widgets::popup_rect(std::min<uint16_t>(area.width, 50), want_h, area);
    const Rect inner = popup_frame(buf, r, " Switch Account ");
    if (inner.empty()) return;
    const auto& current = app.app_state.current_account;
    const std::size_t shown = std::min<std::size_t>(accounts.size(), inner.height - 1u);
    for (std::size_t i = 0; i < shown; ++i) {
        const Account& a = accounts[i];
        const bool is_current = current && current->id == a.id;
        const bool picked = i == app.account_picker.selected;
        Style st = picked ? Style::on(Color::Black, Color::Cyan) : fg(Color::White);
        if (is_current || picked) st = st.with_bold();
        const std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", a.id,
                                             a.account_code.value_or(a.id), a.is_paper() ? "PAPER" : "LIVE");
        const Rect row{inner.x, static_cast<uint16_t>(inner.y + i), inner.width, 1};
        // The picked line is a bar across the whole box, so it reads as a cursor.
        if (picked) buf.set_style(row, st);
        widgets::render_line(buf, row, Line(text, st));
    }
    widgets::render_line(buf, Rect{inner.x, static_cast<uint16_t>(inner.bottom() - 1), inner.width, 1},
                         Line(" ↑↓:select  Enter:switch  Esc:cancel", fg(Color::Gray)));
}

}  // namespace kelvix::tui
