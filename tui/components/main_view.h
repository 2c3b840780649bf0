// The main screen: its key table and the configured hotkeys, and its drawing (header, account
// summary, quote line, positions and orders tables, bottom bar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/trading/order_rules.h"
#include "tui/components/context.h"
#include "tui/components/key_bindings.h"
#include "tui/components/main_view_state.h"
#include "tui/components/order_form_state.h"  // for Side
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

// The popups the main view opens over itself.
class MainViewPopups {
public:
    virtual ~MainViewPopups() = default;
    // The order form for one side, on `symbol` (empty: the trader types one).
    virtual void open_order_form(Side side, const std::string& symbol) = 0;
    // The account picker, on the current account (or a word on why there is nothing to pick).
    virtual void open_account_picker() = 0;
    // The configuration editor, filled from the configuration and the secret store.
    virtual void open_config_editor() = 0;
};

// What the main view's keys see besides its state.
struct MainViewContext : Context {
    // The size of the last frame drawn, which the tables' room follows; none before the first.
    std::optional<widgets::Rect> frame;
    MainViewPopups& popups;
};

namespace main_view {
// Handles one key press of the main screen; true exactly when the user asked to quit.
bool on_key(MainView& self, MainViewContext& ctx, const KeyEvent& key);
// A paste trades nothing here: its characters would be hotkeys. Only the status line tells.
void on_paste(Context& ctx);
// Draws the main screen into `area` of `buf`. Any size, down to nothing, is fine. Changes nothing
// but the tables' scroll offsets and `memo`, drawing's own memory between frames.
void render(widgets::Buffer& buf, const widgets::Rect& area, const MainView& self, const SessionView& view,
            OrdersDrawMemo& memo);
// The bottom bar's legend in the session's state, from the main view's key table.
const std::string& bottom_legend(Connection state);

// How many data rows each table of a frame of `area` has room for: a pure function of the
// frame's size, which both the drawing and the keys that act on a selected row go by.
struct TableRoom {
    std::size_t positions = 0;
    std::size_t orders = 0;
};
TableRoom table_room(const widgets::Rect& area);

// The symbol of the focused table's selected row, when it has one.
std::optional<std::string> selected_symbol(const MainView& self, const SessionView& view);
}  // namespace main_view

// The price a hotkey trades at: ask (buy) or bid (sell), else last, plus the offset.
std::optional<double> get_limit_price(const AppState& state, std::string_view symbol, bool buy,
                                      std::optional<double> offset);

// A hotkey price on the instrument's tick (price_increment, when the account state knows the
// instrument), else on the cent at or above 1.00 and on 0.0001 below.
double round_hotkey_price(const AppState& state, std::string_view symbol, double price);

// The shortest decimal text that reads back as `v`, never in exponent form ("1", "1.5").
using trading::plain_decimal;

// Remembers which order and position the table selections point at, so that they can be put
// back on the same rows after the lists changed underneath them.
struct SelectionAnchor {
    std::optional<std::string> order_key;
    std::optional<std::string> position;
    std::string position_name;  // as the table shows it, for saying that it has gone
};
// The selected rows; a selected position that has already left the list is remembered still.
SelectionAnchor anchor_selections(const MainView& self, const SessionView& view);
// Moves each selection onto its remembered row when that row is still listed, then clamps. A
// selected position that is no longer listed leaves the positions table without a selection and
// marked (MainView::position_gone), never on the row that slid into its place.
void restore_selections(MainView& self, const SessionView& view, const SelectionAnchor& anchor);
// Keeps each table selection inside its list.
void clamp_selections(MainView& self, const SessionView& view);

// A position's identity for keeping a selection on it: its uid, else its position key.
std::optional<std::string> position_identity(const Position& p);
// The name the positions table shows for a position: its symbol, else its position code, else "?".
std::string position_name(const Position& p);
// What the keys that act on a position say while the selected one is no longer listed.
std::string position_gone_text(std::string_view name);

// The hotkeys' and the status line's whole-number quantities: towards zero; none for
// not-a-number and beyond the 64-bit range.
inline std::optional<int64_t> whole_number(double v) { return trading::to_int64(v); }

// A figure with two decimals, or "--" when absent.
std::string fmt_value(const std::optional<double>& v);
// The same text, with green for zero or more, red below zero or not a number, dark gray absent.
std::pair<std::string, widgets::Color> fmt_colored(const std::optional<double>& v);
// "Shift+Ctrl+X" as the legend shows it: "S-C-X".
std::string legend_key_text(std::string_view key);
// The time column: hours, minutes and seconds of an ISO-8601 text, a short text whole, "--".
std::string order_time_cell(const Order& o);

// The orders table's rows: the session orders in the order of `sorted_order_indices` (time text
// descending, the later-seen first among equal times), as views into the list; `times`, when
// given, receives each row's time text.
std::vector<const Order*> orders_table_rows(const SessionOrders& session_orders,
                                            std::vector<std::string_view>* times = nullptr);

}  // namespace kelvix::tui
