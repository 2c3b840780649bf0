#include "tui/components/account_picker.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/trading/order_rules.h"
#include "tui/components/popup.h"
#include "tui/components/text_input.h"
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

// The picker at a key press; its messages go to the status line.
struct PickerAt {
    AccountPicker& self;
    Context& ctx;
    void say(std::string text) { ctx.status_line = std::move(text); }
};

// Without a session there is nothing to switch, and nothing to say.
std::optional<std::string> needs_session(const PickerAt& at) {
    if (at.ctx.view.connected()) return std::nullopt;
    return std::string();
}

KeyOutcome move_cursor(PickerAt& at, const KeyEvent& key) {
    const auto& accounts = at.ctx.view.state.accounts;
    const size_t n = accounts.size();
    if (n > 0) {
        const bool up = key.code == KeyCode::Up || key.ch == U'k';
        const size_t row = std::min(at.self.selected, n - 1);
        pick_row(at.self, accounts, up ? (row == 0 ? n - 1 : row - 1) : (row + 1) % n);
    }
    return KeyOutcome::Done;
}

// Switches to the account the cursor was put on, which the list may have moved meanwhile; the
// picker closes once the switch was asked for, whatever its answer.
KeyOutcome switch_to_picked(PickerAt& at, const KeyEvent&) {
    const auto& accounts = at.ctx.view.state.accounts;
    account_picker::follow_accounts(at.self, accounts);
    if (at.self.account_gone) {
        at.say(fmt::format("Account {} is no longer in the list", *at.self.account_id));
        return KeyOutcome::Done;
    }
    if (at.self.selected >= accounts.size()) return KeyOutcome::Done;
    // A copy: the switch changes the account state it was listed in.
    const Account acct = accounts[at.self.selected];
    if (auto blocked = trading::live_block({&acct, at.ctx.view.config.account.allow_live})) {
        at.say(std::move(*blocked));
        return KeyOutcome::Done;
    }
    at.ctx.session.switch_account(acct);
    return KeyOutcome::Close;
}

KeyOutcome cancel(PickerAt&, const KeyEvent&) { return KeyOutcome::Close; }

using Row = KeyBinding<PickerAt>;

// The picker's keys, in its legend's order.
constexpr std::array<Row, 3> kPickerKeys{{
    {{named(KeyCode::Up), letter(U'k'), named(KeyCode::Down), letter(U'j')},
     "↑↓:select",
     kListedAlways,
     nullptr,
     move_cursor},
    {{named(KeyCode::Enter)}, "Enter:switch", kListedAlways, needs_session, switch_to_picked},
    {{named(KeyCode::Esc), letter(U'q')}, "Esc:cancel", kListedAlways, nullptr, cancel},
}};
// The legend, made once: the table does not change while the program runs.
const std::string kPickerLegend = legend(kPickerKeys, " ", "  ");

}  // namespace

bool account_picker::open(AccountPicker& p, Context& ctx) {
    const auto& accounts = ctx.view.state.accounts;
    if (accounts.empty()) {
        ctx.status_line = "No accounts available";
        return false;
    }
    if (const auto& current = ctx.view.state.current_account) {
        p.selected = 0;
        for (size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == current->id) {
                p.selected = i;
                break;
            }
        }
    }
    p.selected = std::min(p.selected, accounts.size() - 1);
    pick_row(p, accounts, p.selected);
    return true;
}

void account_picker::follow_accounts(AccountPicker& p, const std::vector<Account>& accounts) {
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

KeyOutcome account_picker::on_key(AccountPicker& self, Context& ctx, const KeyEvent& key) {
    PickerAt at{self, ctx};
    return dispatch(kPickerKeys, at, key);
}

void account_picker::on_paste(Context& ctx) { ctx.status_line = kPasteIgnored; }

void account_picker::render(Buffer& buf, const Rect& area, const AccountPicker& picker, const SessionView& view) {
    using namespace popup;
    const auto& accounts = view.state.accounts;
    const uint16_t want_h = static_cast<uint16_t>(std::min<std::size_t>(area.height, accounts.size() + 4));
    const Rect r = widgets::popup_rect(std::min<uint16_t>(area.width, 50), want_h, area);
    const Rect inner = popup_frame(buf, r, " Switch Account ");
    if (inner.empty()) return;
    const auto& current = view.state.current_account;
    const std::size_t shown = std::min<std::size_t>(accounts.size(), inner.height - 1u);
    for (std::size_t i = 0; i < shown; ++i) {
        const Account& a = accounts[i];
        const bool is_current = current && current->id == a.id;
        const bool picked = i == picker.selected;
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
                         Line(kPickerLegend, fg(Color::Gray)));
}

}  // namespace kelvix::tui
