#include "tui/components/main_view.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/process/debug_log.h"
#include "core/trading/order_rules.h"
#include "tui/components/text_input.h"

namespace kelvix::tui {

namespace {

constexpr std::string_view kNotConnected = "Not connected";
constexpr std::string_view kTooSmall = "Terminal too small";

// The main view at a key press: its state and what it sees; its messages go to the status line.
struct MainViewAt {
    MainView& self;
    MainViewContext& ctx;

    const SessionView& view() const { return ctx.view; }
    void say(std::string text) { ctx.status_line = std::move(text); }
};

size_t focused_rows(const MainViewAt& at) {
    return at.self.orders_focused ? at.view().orders.size() : at.view().state.positions.size();
}

// The last frame had no room for a single row of the focused table: a key acting on "the
// selected row" would act on something the user cannot see. Before the first frame nothing is
// known to be hidden.
bool focused_table_hidden(const MainViewAt& at) {
    if (!at.ctx.frame) return false;
    const main_view::TableRoom room = main_view::table_room(*at.ctx.frame);
    return (at.self.orders_focused ? room.orders : room.positions) == 0;
}

TableState& focused_state(MainView& self) { return self.orders_focused ? self.orders_state : self.positions_state; }

// The trader moves the positions selection off a position that has left the list; true when it
// had (no row is drawn selected then, so the move starts from the ends).
bool leave_gone_position(MainView& self) {
    if (self.orders_focused || !self.position_gone) return false;
    self.position_gone.reset();
    return true;
}

// The selected position has left the list: says so, and the key acts on nothing else.
bool refuse_gone_position(MainViewAt& at) {
    if (at.self.orders_focused || !at.self.position_gone) return false;
    at.say(position_gone_text(at.self.position_gone->name));
    return true;
}

void move_up(MainViewAt& at) {
    size_t n = focused_rows(at);
    if (n == 0) return;
    TableState& st = focused_state(at.self);
    if (leave_gone_position(at.self)) {
        st.select(n - 1);
        return;
    }
    size_t i = st.selected.value_or(0);
    st.select(i == 0 ? n - 1 : i - 1);
}

void move_down(MainViewAt& at) {
    size_t n = focused_rows(at);
    if (n == 0) return;
    TableState& st = focused_state(at.self);
    if (leave_gone_position(at.self)) {
        st.select(0);
        return;
    }
    size_t i = st.selected.value_or(0);
    st.select((i + 1) % n);
}

void switch_focus(MainViewAt& at) {
    MainView& mv = at.self;
    mv.position_gone.reset();
    bool to_orders = !mv.orders_focused;
    TableState& next = to_orders ? mv.orders_state : mv.positions_state;
    size_t rows = to_orders ? at.view().orders.size() : at.view().state.positions.size();
    if (rows > 0 && !next.selected) next.select(0);
    mv.orders_focused = to_orders;
}

// The order form for one side, on the selected row's symbol, else the active one.
void open_order_form(MainViewAt& at, Side side) {
    std::optional<std::string> symbol = main_view::selected_symbol(at.self, at.view());
    if (!symbol || symbol->empty()) symbol = at.view().active_symbol.value_or("");
    at.ctx.popups.open_order_form(side, *symbol);
}

void refresh(MainViewAt& at) {
    // What the lists looked like before: a list the refresh replaces keeps its selection on its row.
    const SelectionAnchor anchor = anchor_selections(at.self, at.view());
    if (at.ctx.session.refresh()) restore_selections(at.self, at.view(), anchor);
}

void cancel_selected_order(MainViewAt& at) {
    const SessionOrders& orders = at.view().orders;
    const std::vector<size_t>& idx = orders.sorted_indices();
    size_t i = at.self.orders_state.selected.value_or(0);
    if (i >= idx.size()) {
        at.say("No order selected — use ↑↓ to select");
        return;
    }
    const Order& o = orders.entries()[idx[i]].second;
    if (o.status && kelvix::is_final_status(*o.status)) {
        at.say(fmt::format("Order already {}", *o.status));
        return;
    }
    const auto& key = order_key(o);
    if (!key || key->empty()) {
        at.say("No order ID");
        return;
    }
    std::string id = *key;
    // The order's own account: one listed before a switch the screen has not caught up with yet
    // is still cancelled where it lives.
    std::string acct =
        o.account && !o.account->empty() ? *o.account : at.view().state.current_account_id().value_or("");
    auto r = at.ctx.session.cancel_order(acct, id);
    at.say(r ? fmt::format("Cancelling {}", id) : fmt::format("Cancel error: {}", r.error().to_string()));
}

std::string position_code_or_empty(const Position& p) {
    if (p.uid) return *p.uid;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return {};
}

// Closes `p` (shown as `sym`). A close is an order too: the live-account guard holds for it, and
// the session moves the handle to the account shown; `debug_line` is written once the guard passes.
void send_close(MainViewAt& at, const Position& p, const std::string& sym, std::string_view debug_line = {}) {
    if (auto blocked = trading::live_block(at.view().permission())) {
        at.say(std::move(*blocked));
        return;
    }
    if (!debug_line.empty()) write_debug_line(debug_line);
    auto r = at.ctx.session.close_position(position_code_or_empty(p), sym);
    at.say(r ? fmt::format("Closing {}", sym) : fmt::format("Close error: {}", r.error().to_string()));
}

void close_selected_position(MainViewAt& at) {
    if (refuse_gone_position(at)) return;
    size_t i = at.self.positions_state.selected.value_or(0);
    const auto& ps = at.view().state.positions;
    if (i >= ps.size()) {
        at.say("No position selected — use ↑↓ to select");
        return;
    }
    const Position& p = ps[i];
    std::optional<std::string> symbol = p.symbol;
    if (!symbol && p.position_key) symbol = p.position_key->position_code;
    if (!symbol || symbol->empty()) {
        at.say("No symbol for position");
        return;
    }
    send_close(at, p, *symbol);
}

// ---- hotkeys ----

void hotkey_limit(MainViewAt& at, const HotkeyBinding& b, const std::string& sym, bool buy) {
    const AppState& state = at.view().state;
    trading::Decision d = trading::hotkey_limit(sym, buy, b.quantity, b.price_offset, find_quote(state, sym),
                                                find_instrument(state, sym), at.view().permission());
    if (!d) {
        at.say(std::move(d.error()));
        return;
    }
    const double qty = d->quantity, px = *d->limit_price;
    write_debug_line(
        fmt::format("hotkey {} {} x{} @ {:.2f}\n", buy ? "limit_buy" : "limit_sell", sym, plain_decimal(qty), px));
    auto r = at.ctx.session.place_order(*d);
    if (r) {
        at.say(
            fmt::format("{} {} ×{} @ {:.2f} → {}", buy ? "Buy" : "Sell", sym, whole_number(qty).value_or(0), px, *r));
    } else {
        at.say(fmt::format("{} error: {}", buy ? "Buy" : "Sell", r.error().to_string()));
    }
}

void hotkey_close_half(MainViewAt& at, const std::string& sym) {
    const AppState& state = at.view().state;
    trading::Decision d = trading::close_half(sym, find_position(state, sym), find_quote(state, sym),
                                              find_instrument(state, sym), at.view().permission());
    if (!d) {
        at.say(std::move(d.error()));
        return;
    }
    const double half = d->quantity, px = *d->limit_price;
    write_debug_line(fmt::format("hotkey close_half {} x{} @ {:.2f}\n", sym, plain_decimal(half), px));
    auto r = at.ctx.session.place_order(*d);
    at.say(r ? fmt::format("Close ½ {} ×{} @ {:.2f} → {}", sym, whole_number(half).value_or(0), px, *r)
             : fmt::format("Close ½ error: {}", r.error().to_string()));
}

void hotkey_close_position(MainViewAt& at, const std::string& sym) {
    const Position* p = find_position(at.view().state, sym);
    if (!p) {
        at.say(fmt::format("No open position in {}", sym));
        return;
    }
    send_close(at, *p, sym, fmt::format("hotkey close_position {}\n", sym));
}

// Prices off the quote: the quotes stop moving with the stream.
bool quote_priced(HotkeyAction kind) {
    return kind == HotkeyAction::LimitBuy || kind == HotkeyAction::LimitSell || kind == HotkeyAction::CloseHalf;
}

// Why a matching binding does nothing now, or none when it acts.
std::optional<std::string> hotkey_refusal(const MainViewAt& at, const HotkeyBinding& b) {
    if (focused_table_hidden(at)) return std::string(kTooSmall);
    if (!at.view().active_symbol) return "No active symbol — navigate to a position or order first";
    // The last figures seen before the stream ended may be long gone from the market, so nothing
    // is priced off them.
    if (quote_priced(b.kind) && at.view().stream_ended)
        return "Quotes stopped with the stream — press d, then c to reconnect";
    const bool closes = b.kind == HotkeyAction::CloseHalf || b.kind == HotkeyAction::ClosePosition;
    if (closes && !at.self.orders_focused && at.self.position_gone)
        return position_gone_text(at.self.position_gone->name);
    return std::nullopt;
}

void fire_hotkey(MainViewAt& at, const HotkeyBinding& b, const std::string& sym) {
    switch (b.kind) {
        case HotkeyAction::LimitBuy: hotkey_limit(at, b, sym, true); break;
        case HotkeyAction::LimitSell: hotkey_limit(at, b, sym, false); break;
        case HotkeyAction::CloseHalf: hotkey_close_half(at, sym); break;
        case HotkeyAction::ClosePosition: hotkey_close_position(at, sym); break;
        case HotkeyAction::Unknown: at.say(fmt::format("Unknown hotkey action: {}", b.action)); break;
    }
}

// A key no row of the table takes: the first binding, in file order, that matches it. Without a
// session nothing happens at all, not even a word.
void hotkey(MainViewAt& at, const KeyEvent& key) {
    if (!at.view().connected()) return;
    const HotkeyBinding* binding = nullptr;
    for (const HotkeyBinding& b : at.view().config.hotkeys) {
        if (chord_matches(b.chord, key)) {
            binding = &b;
            break;
        }
    }
    if (!binding) return;
    if (auto why = hotkey_refusal(at, *binding)) {
        at.say(std::move(*why));
        return;
    }
    // Copies: a broker call below must not see the binding or the symbol change under it.
    const HotkeyBinding b = *binding;
    const std::string sym = *at.view().active_symbol;
    fire_hotkey(at, b, sym);
}

// ---- the key table ----

std::optional<std::string> needs_session(const MainViewAt& at) {
    if (at.view().connected()) return std::nullopt;
    return std::string(kNotConnected);
}

// Opening the order form also says how to get a session.
std::optional<std::string> needs_session_press_c(const MainViewAt& at) {
    if (at.view().connected()) return std::nullopt;
    return "Not connected — press c to connect";
}

std::optional<std::string> needs_no_session(const MainViewAt& at) {
    if (at.view().connection == Connection::Disconnected) return std::nullopt;
    return "Already connected — press d to disconnect";
}

// A connect still running is abandoned like a session.
std::optional<std::string> needs_session_or_connect(const MainViewAt& at) {
    if (at.view().connection != Connection::Disconnected) return std::nullopt;
    return std::string(kNotConnected);
}

// The row acts on the focused table's selected row, which the last frame must have shown.
std::optional<std::string> needs_a_shown_row(const MainViewAt& at) {
    if (focused_table_hidden(at)) return std::string(kTooSmall);
    return needs_session(at);
}

KeyOutcome start_connecting(MainViewAt& at, const KeyEvent&) {
    at.ctx.session.connect();
    return KeyOutcome::Done;
}
KeyOutcome end_session(MainViewAt& at, const KeyEvent&) {
    at.ctx.session.disconnect();
    return KeyOutcome::Done;
}
KeyOutcome move_selection(MainViewAt& at, const KeyEvent& key) {
    if (key.code == KeyCode::Up || key.ch == U'k') move_up(at);
    else move_down(at);
    return KeyOutcome::Done;
}
KeyOutcome switch_tables(MainViewAt& at, const KeyEvent&) {
    switch_focus(at);
    return KeyOutcome::Done;
}
KeyOutcome open_buy(MainViewAt& at, const KeyEvent&) {
    open_order_form(at, Side::Buy);
    return KeyOutcome::Done;
}
KeyOutcome open_sell(MainViewAt& at, const KeyEvent&) {
    open_order_form(at, Side::Sell);
    return KeyOutcome::Done;
}
KeyOutcome close_or_cancel(MainViewAt& at, const KeyEvent&) {
    if (at.self.orders_focused) cancel_selected_order(at);
    else close_selected_position(at);
    return KeyOutcome::Done;
}
KeyOutcome open_accounts(MainViewAt& at, const KeyEvent&) {
    at.ctx.popups.open_account_picker();
    return KeyOutcome::Done;
}
KeyOutcome refresh_lists(MainViewAt& at, const KeyEvent&) {
    refresh(at);
    return KeyOutcome::Done;
}
KeyOutcome open_config(MainViewAt& at, const KeyEvent&) {
    at.ctx.popups.open_config_editor();
    return KeyOutcome::Done;
}
KeyOutcome ask_to_quit(MainViewAt&, const KeyEvent&) { return KeyOutcome::Quit; }

using Row = KeyBinding<MainViewAt>;
using enum Connection;
constexpr uint8_t kOnline = listed_in({Connected});
constexpr KeyNames kUpDown{named(KeyCode::Up), letter(U'k'), named(KeyCode::Down), letter(U'j')};

// The main screen's keys, in the bottom bar's order; a key no row takes goes to the hotkeys.
constexpr std::array<Row, 12> kMainKeys{{
    {{letter(U'c')}, "c:connect", listed_in({Disconnected}), needs_no_session, start_connecting},
    {{}, "connecting…", listed_in({Connecting}), nullptr, nullptr},
    {kUpDown, "↑↓/jk:select", kOnline, nullptr, move_selection},
    {{named(KeyCode::Tab)}, "Tab:focus", kOnline, nullptr, switch_tables},
    {{letter(U'b')}, "b:buy", kOnline, needs_session_press_c, open_buy},
    {{letter(U's')}, "s:sell", kOnline, needs_session_press_c, open_sell},
    {{letter(U'x')}, "x:close/cancel", kOnline, needs_a_shown_row, close_or_cancel},
    {{letter(U'a')}, "a:accounts", kOnline, needs_session, open_accounts},
    {{letter(U'r')}, "r:refresh", kOnline, needs_session, refresh_lists},
    {{named(KeyCode::Esc)}, "Esc:config", listed_in({Disconnected, Connected}), nullptr, open_config},
    {{letter(U'q')}, "q:quit", kListedAlways, nullptr, ask_to_quit},
    {{letter(U'd')}, "", 0, needs_session_or_connect, end_session},
}};

}  // namespace

bool main_view::on_key(MainView& self, MainViewContext& ctx, const KeyEvent& key) {
    MainViewAt at{self, ctx};
    const KeyOutcome out = dispatch(kMainKeys, at, key);
    if (out == KeyOutcome::None) hotkey(at, key);
    return out == KeyOutcome::Quit;
}

void main_view::on_paste(Context& ctx) { ctx.status_line = kPasteIgnored; }

const std::string& main_view::bottom_legend(Connection state) {
    // The table does not change while the program runs: each state's legend is made once.
    static const std::array<std::string, 3> legends{legend(kMainKeys, " ", "  ", Connection::Disconnected),
                                                    legend(kMainKeys, " ", "  ", Connection::Connecting),
                                                    legend(kMainKeys, " ", "  ", Connection::Connected)};
    return legends[static_cast<size_t>(state)];
}

std::optional<std::string> main_view::selected_symbol(const MainView& self, const SessionView& view) {
    if (self.orders_focused) {
        if (!self.orders_state.selected) return std::nullopt;
        const std::vector<size_t>& idx = view.orders.sorted_indices();
        const size_t i = *self.orders_state.selected;
        return i < idx.size() ? view.orders.entries()[idx[i]].second.instrument : std::nullopt;
    }
    const size_t i = self.positions_state.selected.value_or(view.state.positions.size());
    return i < view.state.positions.size() ? view.state.positions[i].symbol : std::nullopt;
}

std::optional<double> get_limit_price(const AppState& state, std::string_view symbol, bool buy,
                                      std::optional<double> offset) {
    std::optional<double> figure =
        trading::quote_price(find_quote(state, symbol), buy, price_increment_of(state, symbol));
    if (!figure) return std::nullopt;
    return *figure + offset.value_or(0.0);
}

double round_hotkey_price(const AppState& state, std::string_view symbol, double price) {
    return trading::round_to_tick(price, price_increment_of(state, symbol));
}

void clamp_selections(MainView& self, const SessionView& view) {
    auto clamp = [](TableState& st, size_t n) {
        if (st.selected && *st.selected >= n) st.select(n ? std::optional<size_t>(n - 1) : std::nullopt);
    };
    clamp(self.positions_state, view.state.positions.size());
    clamp(self.orders_state, view.orders.size());
}

std::optional<std::string> position_identity(const Position& p) {
    if (p.uid) return "u:" + *p.uid;
    if (p.position_key) {
        // The unit separator cannot appear in either id the back ends send.
        return "k:" + p.position_key->instrument_id.value_or("") + "\x1f" + p.position_key->position_code.value_or("");
    }
    return std::nullopt;
}

std::string position_name(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return "?";
}

std::string position_gone_text(std::string_view name) {
    return fmt::format("Position {} is no longer in the list", name);
}

SelectionAnchor anchor_selections(const MainView& mv, const SessionView& view) {
    SelectionAnchor a;
    if (mv.orders_state.selected) {
        const auto& idx = view.orders.sorted_indices();
        size_t i = *mv.orders_state.selected;
        if (i < idx.size()) a.order_key = view.orders.entries()[idx[i]].first;
    }
    const auto& ps = view.state.positions;
    if (mv.positions_state.selected) {
        size_t i = *mv.positions_state.selected;
        if (i < ps.size()) {
            a.position = position_identity(ps[i]);
            a.position_name = position_name(ps[i]);
        }
    } else if (mv.position_gone && view.connected()) {
        a.position = mv.position_gone->identity;
        a.position_name = mv.position_gone->name;
    }
    return a;
}

void restore_selections(MainView& mv, const SessionView& view, const SelectionAnchor& anchor) {
    if (anchor.order_key && mv.orders_state.selected) {
        const auto& idx = view.orders.sorted_indices();
        const auto& entries = view.orders.entries();
        const size_t was = *mv.orders_state.selected;
        // Keys are unique in the list, and a pass mostly leaves the selected order on its row:
        // then that row is the one a search would find, without walking thousands of entries.
        const bool in_place = was < idx.size() && entries[idx[was]].first == *anchor.order_key;
        for (size_t row = 0; !in_place && row < idx.size(); ++row) {
            if (entries[idx[row]].first == *anchor.order_key) {
                mv.orders_state.selected = row;
                break;
            }
        }
    }
    // A position that left belongs to its session: after a disconnect there is nothing to keep.
    if (!view.connected()) mv.position_gone.reset();
    if (anchor.position && (mv.positions_state.selected || mv.position_gone)) {
        const auto& ps = view.state.positions;
        bool found = false;
        for (size_t row = 0; row < ps.size() && !found; ++row) {
            if (position_identity(ps[row]) == anchor.position) {
                mv.positions_state.selected = row;
                found = true;
            }
        }
        if (found) {
            mv.position_gone.reset();
        } else if (view.connected()) {
            // Another position has slid onto the row: a close must not reach it.
            mv.positions_state.select(std::nullopt);
            mv.position_gone = GonePosition{*anchor.position, anchor.position_name};
        }
    }
    clamp_selections(mv, view);
}

}  // namespace kelvix::tui
