#include "tui/components/main_view.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/text/time_util.h"
#include "core/trading/order_rules.h"
#include "tui/app.h"
#include "tui/components/account_picker.h"
#include "tui/components/config_editor.h"
#include "tui/components/order_form.h"
#include "tui/components/text_input.h"
#include "tui/session.h"
#include "core/process/debug_log.h"

namespace kelvix::tui {

namespace {

size_t focused_rows(const App& app) {
    return app.screen.main_view.orders_focused ? app.session_orders.size() : app.app_state.positions.size();
}

// The last frame had no room for a single row of the focused table: a key acting on "the
// selected row" would act on something the user cannot see.
bool focused_table_hidden(const App& app) {
    const std::optional<size_t>& shown = app.screen.main_view.orders_focused
                                             ? app.screen.main_view.orders_rows_visible
                                             : app.screen.main_view.positions_rows_visible;
    return shown && *shown == 0;
}

constexpr const char* kTooSmall = "Terminal too small";

TableState& focused_state(App& app) {
    return app.screen.main_view.orders_focused ? app.screen.main_view.orders_state
                                               : app.screen.main_view.positions_state;
}

// The trader moves the positions selection off a position that has left the list; true when it
// had (no row is drawn selected then, so the move starts from the ends).
bool leave_gone_position(App& app) {
    if (app.screen.main_view.orders_focused || !app.screen.main_view.position_gone) return false;
    app.screen.main_view.position_gone.reset();
    return true;
}

// The selected position has left the list: says so, and the key acts on nothing else.
bool refuse_gone_position(App& app) {
    if (app.screen.main_view.orders_focused || !app.screen.main_view.position_gone) return false;
    app.screen.status_line = position_gone_text(app.screen.main_view.position_gone->name);
    return true;
}

void move_up(App& app) {
    size_t n = focused_rows(app);
    if (n == 0) return;
    TableState& st = focused_state(app);
    if (leave_gone_position(app)) {
        st.select(n - 1);
        return;
    }
    size_t i = st.selected.value_or(0);
    st.select(i == 0 ? n - 1 : i - 1);
}

void move_down(App& app) {
    size_t n = focused_rows(app);
    if (n == 0) return;
    TableState& st = focused_state(app);
    if (leave_gone_position(app)) {
        st.select(0);
        return;
    }
    size_t i = st.selected.value_or(0);
    st.select((i + 1) % n);
}

void switch_focus(App& app) {
    app.screen.main_view.position_gone.reset();
    bool to_orders = !app.screen.main_view.orders_focused;
    TableState& next = to_orders ? app.screen.main_view.orders_state : app.screen.main_view.positions_state;
    size_t rows = to_orders ? app.session_orders.size() : app.app_state.positions.size();
    if (rows > 0 && !next.selected) next.select(0);
    app.screen.main_view.orders_focused = to_orders;
}

void refresh(App& app) {
    if (!require_session(app, app.screen.status_line)) return;
    // What was typed while the calls below blocked the screen was aimed at the lists before them.
    app.screen.discard_input = true;
    std::string acct = app.app_state.current_account_id().value_or("");
    // A back end that keeps the interface's empty defaults would blank both lists here until the
    // next push; its history request alone makes the server resend the day's orders.
    if (app.session.handle->fetches_lists()) {
        SelectionAnchor anchor = anchor_selections(app);
        auto positions = app.session.handle->get_positions();
        if (!positions) {
            app.screen.status_line = fmt::format("Refresh error: {}", positions.error().to_string());
            return;
        }
        app.app_state.apply(ev::Positions{acct, std::move(*positions)});
        restore_selections(app, anchor);
        auto orders = app.session.handle->get_orders();
        if (!orders) {
            app.screen.status_line = fmt::format("Refresh error: {}", orders.error().to_string());
            return;
        }
        if (app.journal.order_logger) app.journal.order_logger->log_orders(acct, *orders);
        app.app_state.apply(ev::Orders{acct, std::move(*orders)});
        app.sync_session_orders();
        restore_selections(app, anchor);
    }
    auto [from, to] = today_order_range_ms();
    if (auto st = app.session.handle->request_order_history(from, to); !st) {
        write_debug_line(fmt::format("request_order_history failed: {}\n", st.error().to_string()));
    }
    app.screen.status_line = "Refreshed";
}

void cancel_selected_order(App& app) {
    if (!require_session(app, app.screen.status_line)) return;
    auto idx = sorted_order_indices(app.session_orders);
    size_t i = app.screen.main_view.orders_state.selected.value_or(0);
    if (i >= idx.size()) {
        app.screen.status_line = "No order selected — use ↑↓ to select";
        return;
    }
    const Order& o = app.session_orders.entries()[idx[i]].second;
    if (o.status && kelvix::is_final_status(*o.status)) {
        app.screen.status_line = fmt::format("Order already {}", *o.status);
        return;
    }
    const auto& key = order_key(o);
    if (!key || key->empty()) {
        app.screen.status_line = "No order ID";
        return;
    }
    std::string id = *key;
    // The order's own account: one listed before a switch the screen has not caught up with yet
    // is still cancelled where it lives.
    std::string acct = o.account && !o.account->empty() ? *o.account : app.app_state.current_account_id().value_or("");
    auto r = app.session.handle->cancel_order(acct, id);
    app.screen.discard_input = true;
    app.screen.status_line =
        r ? fmt::format("Cancelling {}", id) : fmt::format("Cancel error: {}", r.error().to_string());
}

std::string position_code_or_empty(const Position& p) {
    if (p.uid) return *p.uid;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return {};
}

// Closes `p` (shown as `sym`). A close is an order too: the live-account guard and the handle's
// account hold for it; `debug_line` is written once it passes them.
void send_close(App& app, const Position& p, const std::string& sym, std::string_view debug_line = {}) {
    if (auto blocked = trading::live_block(trading_permission(app))) {
        app.screen.status_line = std::move(*blocked);
        return;
    }
    follow_current_account(app);
    if (!debug_line.empty()) write_debug_line(debug_line);
    auto r = app.session.handle->close_position(position_code_or_empty(p), sym);
    app.screen.discard_input = true;
    app.screen.status_line = r ? fmt::format("Closing {}", sym) : fmt::format("Close error: {}", r.error().to_string());
}

void close_selected_position(App& app) {
    if (!require_session(app, app.screen.status_line)) return;
    if (refuse_gone_position(app)) return;
    size_t i = app.screen.main_view.positions_state.selected.value_or(0);
    const auto& ps = app.app_state.positions;
    if (i >= ps.size()) {
        app.screen.status_line = "No position selected — use ↑↓ to select";
        return;
    }
    const Position& p = ps[i];
    std::optional<std::string> symbol = p.symbol;
    if (!symbol && p.position_key) symbol = p.position_key->position_code;
    if (!symbol || symbol->empty()) {
        app.screen.status_line = "No symbol for position";
        return;
    }
    send_close(app, p, *symbol);
}

const Position* find_position(const App& app, std::string_view sym) {
    for (const Position& p : app.app_state.positions) {
        if (p.symbol && *p.symbol == sym) return &p;
    }
    return nullptr;
}

const Instrument* find_instrument(const App& app, std::string_view sym) {
    for (const Instrument& ins : app.app_state.instruments) {
        if (ins.symbol && *ins.symbol == sym) return &ins;
    }
    return nullptr;
}

const PriceQuote* find_quote(const App& app, std::string_view sym) {
    auto it = app.app_state.quotes.find(std::string(sym));
    return it == app.app_state.quotes.end() ? nullptr : &it->second;
}

void hotkey_limit(App& app, const HotkeyBinding& b, const std::string& sym, bool buy) {
    trading::Decision d = trading::hotkey_limit(sym, buy, b.quantity, b.price_offset, find_quote(app, sym),
                                                find_instrument(app, sym), trading_permission(app));
    if (!d) {
        app.screen.status_line = std::move(d.error());
        return;
    }
    const double qty = d->quantity, px = *d->limit_price;
    write_debug_line(
        fmt::format("hotkey {} {} x{} @ {:.2f}\n", buy ? "limit_buy" : "limit_sell", sym, plain_decimal(qty), px));
    auto r = send_order_request(app, *d);
    if (r) {
        app.screen.status_line =
            fmt::format("{} {} ×{} @ {:.2f} → {}", buy ? "Buy" : "Sell", sym, whole_number(qty).value_or(0), px, *r);
    } else {
        app.screen.status_line = fmt::format("{} error: {}", buy ? "Buy" : "Sell", r.error().to_string());
    }
}

void hotkey_close_half(App& app, const std::string& sym) {
    trading::Decision d = trading::close_half(sym, find_position(app, sym), find_quote(app, sym),
                                              find_instrument(app, sym), trading_permission(app));
    if (!d) {
        app.screen.status_line = std::move(d.error());
        return;
    }
    const double half = d->quantity, px = *d->limit_price;
    write_debug_line(fmt::format("hotkey close_half {} x{} @ {:.2f}\n", sym, plain_decimal(half), px));
    auto r = send_order_request(app, *d);
    app.screen.status_line =
        r ? fmt::format("Close ½ {} ×{} @ {:.2f} → {}", sym, whole_number(half).value_or(0), px, *r)
          : fmt::format("Close ½ error: {}", r.error().to_string());
}

void hotkey_close_position(App& app, const std::string& sym) {
    const Position* p = find_position(app, sym);
    if (!p) {
        app.screen.status_line = fmt::format("No open position in {}", sym);
        return;
    }
    send_close(app, *p, sym, fmt::format("hotkey close_position {}\n", sym));
}

// Draws its price off the quote: the quotes stop moving with the stream.
bool quote_priced(HotkeyAction kind) {
    return kind == HotkeyAction::LimitBuy || kind == HotkeyAction::LimitSell || kind == HotkeyAction::CloseHalf;
}

void hotkey(App& app, const KeyEvent& key) {
    if (!app.session.handle) return;
    const HotkeyBinding* binding = nullptr;
    for (const HotkeyBinding& b : app.config.hotkeys) {
        if (chord_matches(b.chord, key)) {
            binding = &b;
            break;
        }
    }
    if (!binding) return;
    if (focused_table_hidden(app)) {
        app.screen.status_line = kTooSmall;
        return;
    }
    if (!app.screen.active_symbol) {
        app.screen.status_line = "No active symbol — navigate to a position or order first";
        return;
    }
    // Copies: a broker call below must not see the binding or the symbol change under it.
    HotkeyBinding b = *binding;
    std::string sym = *app.screen.active_symbol;
    // The last figures seen before the stream ended may be long gone from the market, so nothing
    // is priced off them.
    if (quote_priced(b.kind) && app.session.stream_ended) {
        app.screen.status_line = "Quotes stopped with the stream — press d, then c to reconnect";
        return;
    }
    switch (b.kind) {
        case HotkeyAction::LimitBuy: hotkey_limit(app, b, sym, true); break;
        case HotkeyAction::LimitSell: hotkey_limit(app, b, sym, false); break;
        case HotkeyAction::CloseHalf:
            if (!refuse_gone_position(app)) hotkey_close_half(app, sym);
            break;
        case HotkeyAction::ClosePosition:
            if (!refuse_gone_position(app)) hotkey_close_position(app, sym);
            break;
        case HotkeyAction::Unknown: app.screen.status_line = fmt::format("Unknown hotkey action: {}", b.action); break;
    }
}

// The main view at a key press.
struct MainViewAt {
    App& app;
    void say(std::string text) { app.screen.status_line = std::move(text); }
};

std::optional<std::string> refuse_without_session(const MainViewAt& at) {
    if (at.app.session.handle) return std::nullopt;
    return std::string(kNotConnected);
}

// Opening the order form also says how to get a session.
std::optional<std::string> refuse_without_session_press_c(const MainViewAt& at) {
    if (at.app.session.handle) return std::nullopt;
    return std::string(kNotConnectedPressC);
}

using MainRow = KeyBinding<MainViewAt>;
constexpr uint8_t kWhileConnected = listed_in({Connection::Connected});

// The main screen's keys, in the bottom bar's order; a key no row takes goes to the hotkeys.
constexpr std::array<MainRow, 12> kMainKeys{{
    {{letter(U'c')},
     "c:connect",
     listed_in({Connection::Disconnected}),
     [](const MainViewAt& at) -> std::optional<std::string> {
         if (connection_of(at.app) == Connection::Disconnected) return std::nullopt;
         return "Already connected — press d to disconnect";
     },
     [](MainViewAt& at, const KeyEvent&) {
         start_connect(at.app);
         return KeyOutcome::Done;
     }},
    {{}, "connecting…", listed_in({Connection::Connecting}), nullptr, nullptr},
    {{named(KeyCode::Up), letter(U'k'), named(KeyCode::Down), letter(U'j')},
     "↑↓/jk:select",
     kWhileConnected,
     nullptr,
     [](MainViewAt& at, const KeyEvent& key) {
         if (key.code == KeyCode::Up || key.ch == U'k') move_up(at.app);
         else move_down(at.app);
         return KeyOutcome::Done;
     }},
    {{named(KeyCode::Tab)},
     "Tab:focus",
     kWhileConnected,
     nullptr,
     [](MainViewAt& at, const KeyEvent&) {
         switch_focus(at.app);
         return KeyOutcome::Done;
     }},
    {{letter(U'b')},
     "b:buy",
     kWhileConnected,
     refuse_without_session_press_c,
     [](MainViewAt& at, const KeyEvent&) {
         open_order_entry(at.app, Side::Buy);
         return KeyOutcome::Done;
     }},
    {{letter(U's')},
     "s:sell",
     kWhileConnected,
     refuse_without_session_press_c,
     [](MainViewAt& at, const KeyEvent&) {
         open_order_entry(at.app, Side::Sell);
         return KeyOutcome::Done;
     }},
    {{letter(U'x')},
     "x:close/cancel",
     kWhileConnected,
     [](const MainViewAt& at) -> std::optional<std::string> {
         if (focused_table_hidden(at.app)) return std::string(kTooSmall);
         return refuse_without_session(at);
     },
     [](MainViewAt& at, const KeyEvent&) {
         if (at.app.screen.main_view.orders_focused) cancel_selected_order(at.app);
         else close_selected_position(at.app);
         return KeyOutcome::Done;
     }},
    {{letter(U'a')},
     "a:accounts",
     kWhileConnected,
     refuse_without_session,
     [](MainViewAt& at, const KeyEvent&) {
         account_picker::open(at.app);
         return KeyOutcome::Done;
     }},
    {{letter(U'r')},
     "r:refresh",
     kWhileConnected,
     refuse_without_session,
     [](MainViewAt& at, const KeyEvent&) {
         refresh(at.app);
         return KeyOutcome::Done;
     }},
    {{named(KeyCode::Esc)},
     "Esc:config",
     listed_in({Connection::Disconnected, Connection::Connected}),
     nullptr,
     [](MainViewAt& at, const KeyEvent&) {
         at.app.screen.config_editor = ConfigEditor::from_config(at.app.config, load_login(at.app.services));
         at.app.screen.mode = Mode::ConfigEditor;
         return KeyOutcome::Done;
     }},
    {{letter(U'q')}, "q:quit", kListedAlways, nullptr, [](MainViewAt&, const KeyEvent&) { return KeyOutcome::Quit; }},
    // A connect still running is abandoned like a session.
    {{letter(U'd')},
     "",
     0,
     [](const MainViewAt& at) -> std::optional<std::string> {
         if (connection_of(at.app) != Connection::Disconnected) return std::nullopt;
         return std::string(kNotConnected);
     },
     [](MainViewAt& at, const KeyEvent&) {
         do_disconnect(at.app);
         return KeyOutcome::Done;
     }},
}};

}  // namespace

std::optional<double> get_limit_price(const App& app, std::string_view symbol, bool buy, std::optional<double> offset) {
    std::optional<double> figure = trading::quote_price(find_quote(app, symbol), buy, price_increment_of(app, symbol));
    if (!figure) return std::nullopt;
    return *figure + offset.value_or(0.0);
}

double round_hotkey_price(const App& app, std::string_view symbol, double price) {
    const Instrument* ins = find_instrument(app, symbol);
    return trading::round_to_tick(price, ins ? ins->price_increment : std::nullopt);
}

Connection connection_of(const App& app) {
    if (app.session.handle) return Connection::Connected;
    return app.session.connecting ? Connection::Connecting : Connection::Disconnected;
}

bool main_view::on_key(App& app, const KeyEvent& key) {
    MainViewAt at{app};
    const KeyOutcome out = dispatch(kMainKeys, at, key);
    if (out == KeyOutcome::None) hotkey(app, key);
    return out == KeyOutcome::Quit;
}

std::string main_view::bottom_legend(Connection state) { return legend(kMainKeys, " ", "  ", state); }

void main_view::on_paste(App& app) { app.screen.status_line = kPasteIgnored; }

void clamp_selections(App& app) {
    auto clamp = [](TableState& st, size_t n) {
        if (st.selected && *st.selected >= n) st.select(n ? std::optional<size_t>(n - 1) : std::nullopt);
    };
    clamp(app.screen.main_view.positions_state, app.app_state.positions.size());
    clamp(app.screen.main_view.orders_state, app.session_orders.size());
    account_picker::follow_accounts(app);
}

std::string position_name(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return "?";
}

std::string position_gone_text(std::string_view name) {
    return fmt::format("Position {} is no longer in the list", name);
}

SelectionAnchor anchor_selections(const App& app) {
    SelectionAnchor a;
    const MainView& mv = app.screen.main_view;
    if (mv.orders_state.selected) {
        const auto& idx = app.session_orders.sorted_indices();
        size_t i = *mv.orders_state.selected;
        if (i < idx.size()) a.order_key = app.session_orders.entries()[idx[i]].first;
    }
    if (mv.positions_state.selected) {
        size_t i = *mv.positions_state.selected;
        if (i < app.app_state.positions.size()) {
            a.position = position_identity(app.app_state.positions[i]);
            a.position_name = position_name(app.app_state.positions[i]);
        }
    } else if (mv.position_gone && app.session.handle) {
        a.position = mv.position_gone->identity;
        a.position_name = mv.position_gone->name;
    }
    return a;
}

void restore_selections(App& app, const SelectionAnchor& anchor) {
    if (anchor.order_key && app.screen.main_view.orders_state.selected) {
        const auto& idx = app.session_orders.sorted_indices();
        const auto& entries = app.session_orders.entries();
        const size_t was = *app.screen.main_view.orders_state.selected;
        // Keys are unique in the list, and a pass mostly leaves the selected order on its row:
        // then that row is the one a search would find, without walking thousands of entries.
        const bool in_place = was < idx.size() && entries[idx[was]].first == *anchor.order_key;
        for (size_t row = 0; !in_place && row < idx.size(); ++row) {
            if (entries[idx[row]].first == *anchor.order_key) {
                app.screen.main_view.orders_state.selected = row;
                break;
            }
        }
    }
    MainView& mv = app.screen.main_view;
    // A position that left belongs to its session: after a disconnect there is nothing to keep.
    if (!app.session.handle) mv.position_gone.reset();
    if (anchor.position && (mv.positions_state.selected || mv.position_gone)) {
        const auto& ps = app.app_state.positions;
        bool found = false;
        for (size_t row = 0; row < ps.size() && !found; ++row) {
            if (position_identity(ps[row]) == anchor.position) {
                mv.positions_state.selected = row;
                found = true;
            }
        }
        if (found) {
            mv.position_gone.reset();
        } else if (app.session.handle) {
            // Another position has slid onto the row: a close must not reach it.
            mv.positions_state.select(std::nullopt);
            mv.position_gone = GonePosition{*anchor.position, anchor.position_name};
        }
    }
    clamp_selections(app);
}

}  // namespace kelvix::tui
