#include "tui/components/account_picker.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text/time_util.h"
#include "core/trading/order_rules.h"
#include "tui/app.h"
#include "tui/session.h"
#include "tui/components/key_bindings.h"
#include "tui/components/popup.h"
#include "tui/components/text_input.h"
#include "core/process/debug_log.h"
#include "tui/widgets/layout.h"

namespace kelvix::tui {

using widgets::Buffer;
using widgets::Rect;

namespace {

// A move puts the cursor on a row and on the account listed there.
void pick_row(AccountPicker& p, const std::vector<Account>& accounts, size_t row) {
    p.selected = row;
    p.account_id = accounts[row].id;
    p.account_gone = false;
}

void switch_to_picked(App& app) {
    const auto& accounts = app.app_state.accounts;
    if (!app.session.handle) return;
    account_picker::follow_accounts(app);
    if (app.screen.account_picker.account_gone) {
        app.screen.status_line =
            fmt::format("Account {} is no longer in the list", *app.screen.account_picker.account_id);
        return;
    }
    if (app.screen.account_picker.selected >= accounts.size()) return;
    const Account acct = accounts[app.screen.account_picker.selected];
    if (auto blocked = trading::live_block({&acct, app.config.account.allow_live})) {
        app.screen.status_line = std::move(*blocked);
        return;
    }
    auto r = app.session.handle->switch_account(acct.id);
    // Keys typed while the switch blocked the screen were aimed at the account it still showed.
    app.screen.discard_input = true;
    if (!r) {
        app.screen.status_line = fmt::format("Switch error: {}", r.error().to_string());
    } else {
        // The old account's orders would otherwise be merged straight back on the next pass, and
        // an Interactive Brokers session sends no event of its own after a switch.
        app.app_state.apply(ev::AccountSwitched{acct.id});
        app.session.handle_account = app.session.shown_account = acct.id;
        app.session_orders.clear();
        app.screen.status_line = fmt::format("Switching to {}", acct.id);
        auto [from, to] = today_order_range_ms();
        if (auto st = app.session.handle->request_order_history(from, to); !st) {
            write_debug_line(fmt::format("request_order_history after switch failed: {}\n", st.error().to_string()));
        }
    }
    app.screen.mode = Mode::Normal;
}

}  // namespace

void account_picker::open(App& app) {
    if (!require_session(app, app.screen.status_line)) return;
    const auto& accounts = app.app_state.accounts;
    if (accounts.empty()) {
        app.screen.status_line = "No accounts available";
        return;
    }
    AccountPicker& p = app.screen.account_picker;
    if (app.app_state.current_account) {
        p.selected = 0;
        for (size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == app.app_state.current_account->id) {
                p.selected = i;
                break;
            }
        }
    }
    p.selected = std::min(p.selected, accounts.size() - 1);
    pick_row(p, accounts, p.selected);
    app.screen.mode = Mode::AccountSwitch;
}

void account_picker::follow_accounts(App& app) {
    AccountPicker& p = app.screen.account_picker;
    const auto& accounts = app.app_state.accounts;
    if (!p.account_id) {
        if (!accounts.empty() && p.selected >= accounts.size()) p.selected = accounts.size() - 1;
        return;
    }
    if (p.selected < accounts.size() && accounts[p.selected].id == *p.account_id) {
        p.account_gone = false;
        return;
    }
    for (size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i].id == *p.account_id) {
            p.selected = i;
            p.account_gone = false;
            return;
        }
    }
    p.selected = 0;
    p.account_gone = true;
}

namespace {

// The picker at a key press; its messages go to the status line.
struct PickerAt {
    App& app;
    void say(std::string text) { app.screen.status_line = std::move(text); }
};

using PickerRow = KeyBinding<PickerAt>;

// The picker's keys, in its legend's order.
constexpr std::array<PickerRow, 3> kPickerKeys{{
    {{named(KeyCode::Up), letter(U'k'), named(KeyCode::Down), letter(U'j')},
     "↑↓:select",
     kListedAlways,
     nullptr,
     [](PickerAt& at, const KeyEvent& key) {
         const auto& accounts = at.app.app_state.accounts;
         const size_t n = accounts.size();
         if (n > 0) {
             const bool up = key.code == KeyCode::Up || key.ch == U'k';
             const size_t row = std::min(at.app.screen.account_picker.selected, n - 1);
             pick_row(at.app.screen.account_picker, accounts, up ? (row == 0 ? n - 1 : row - 1) : (row + 1) % n);
         }
         return KeyOutcome::Done;
     }},
    // Without a session there is nothing to switch, and nothing to say.
    {{named(KeyCode::Enter)},
     "Enter:switch",
     kListedAlways,
     [](const PickerAt& at) -> std::optional<std::string> {
         if (at.app.session.handle) return std::nullopt;
         return std::string();
     },
     [](PickerAt& at, const KeyEvent&) {
         switch_to_picked(at.app);
         return at.app.screen.mode == Mode::Normal ? KeyOutcome::Close : KeyOutcome::Done;
     }},
    {{named(KeyCode::Esc), letter(U'q')},
     "Esc:cancel",
     kListedAlways,
     nullptr,
     [](PickerAt& at, const KeyEvent&) {
         at.app.screen.mode = Mode::Normal;
         return KeyOutcome::Close;
     }},
}};

}  // namespace

void account_picker::on_key(App& app, const KeyEvent& key) {
    PickerAt at{app};
    dispatch(kPickerKeys, at, key);
}

void account_picker::on_paste(App& app) { app.screen.status_line = kPasteIgnored; }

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
        const bool picked = i == app.screen.account_picker.selected;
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
                         Line(legend(kPickerKeys, " ", "  "), fg(Color::Gray)));
}

}  // namespace kelvix::tui
