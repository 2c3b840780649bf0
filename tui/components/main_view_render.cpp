/*
 * Draws the main screen from the session view and the main view's table state. `layout` cuts the
 * area into header, account summary, quote line, positions and orders tables and a one-row bottom
 * bar, and `table_room` runs the same cut so the keys count the same visible rows the drawing
 * shows. Each table builds only its visible rows, using the scroll window the table itself would
 * use. The orders table reads rows in the session list's sorted order and takes realized P&L from
 * the cache in `OrdersDrawMemo`, which is brought up to date before any row reads it. The text
 * helpers format figures, legend keys and order times for these pieces.
 */
#include "tui/components/main_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvix/version.h"
#include "tui/components/quote_figures.h"
#include "tui/components/realized_pnl.h"
#include "tui/widgets/block.h"
#include "tui/widgets/layout.h"
#include "tui/widgets/paragraph.h"
#include "tui/widgets/table.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {

using widgets::Align;
using widgets::Block;
using widgets::Buffer;
using widgets::Color;
using widgets::Constraint;
using widgets::Direction;
using widgets::fg;
using widgets::fg_bold;
using widgets::Line;
using widgets::Overflow;
using widgets::Rect;
using widgets::Row;
using widgets::Span;
using widgets::Style;
using widgets::Table;

namespace {

Style on(Color f, Color b) { return Style::on(f, b); }

// The highlight for the selected row, shared by both tables.
const Style kSelected = Style::on(Color::White, Color::Blue).with_bold();

// The data rows a table drawn into `inner` shows: all of it but the header row.
std::size_t data_rows(const Rect& inner) { return inner.width > 0 && inner.height > 1 ? inner.height - 1u : 0; }

// Once connected the header names the session's own broker; before that it shows the broker type
// set in the configuration.
std::string broker_label(const SessionView& view) {
    if (view.connected()) return view.broker_name;
    return view.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade";
}

const char* paper_or_live(const Account& a) { return a.is_paper() ? "PAPER" : "LIVE"; }

// Builds the header: a broker badge, then account text, then one connection badge. The Connecting
// check comes first, and the stream-ended badge is reached only while still connected.
Line header_line(const SessionView& view) {
    Line l;
    l.spans.push_back({fmt::format(" {} ", broker_label(view)), on(Color::Black, Color::Cyan).with_bold()});
    const auto& acct = view.state.current_account;
    std::string text;
    // With no account, the connect prompt shows only while disconnected; a connected session with
    // no account yet leaves the text empty.
    if (!acct) {
        if (!view.connected()) text = "  press c to connect";
    } else {
        // The account code is shown when known, else the account id.
        text = fmt::format("  {}  {}", paper_or_live(*acct), acct->account_code.value_or(acct->id));
        const std::size_t n = view.state.accounts.size();
        // The switch hint appears only with two or more accounts.
        if (n >= 2) text += fmt::format("  ({} accounts — a:switch)", n);
    }
    l.spans.push_back({std::move(text), fg(Color::White)});
    l.spans.push_back({"  ", {}});
    if (view.connection == Connection::Connecting)
        l.spans.push_back({" CONNECTING… ", on(Color::Black, Color::Yellow).with_bold()});
    else if (!view.connected()) l.spans.push_back({" DISCONNECTED ", on(Color::White, Color::Red).with_bold()});
    // The session is still held, but nothing it shows is live any more.
    else if (view.stream_ended) l.spans.push_back({" STREAM ENDED ", on(Color::White, Color::Red).with_bold()});
    else l.spans.push_back({" CONNECTED ", on(Color::Black, Color::Green).with_bold()});
    return l;
}

// Draws the untitled summary box with two lines of account figures; without metrics it formats the
// fields of a default `AccountMetrics`.
void render_summary(Buffer& buf, const Rect& area, const SessionView& view) {
    const Rect inner = Block{Line{}, fg(Color::Gray)}.render(buf, area);
    const AccountMetrics m = view.state.metrics.value_or(AccountMetrics{});
    auto white_figure = [](const std::optional<double>& v) { return Span{fmt_value(v), fg_bold(Color::White)}; };
    auto signed_figure = [](const std::optional<double>& v) {
        auto [text, colour] = fmt_colored(v);
        return Span{std::move(text), fg_bold(colour)};
    };
    const std::vector<Line> lines = {
        Line({{"  Equity ", fg(Color::Gray)},
              white_figure(m.equity),
              {"     BP ", fg(Color::Gray)},
              white_figure(m.stock_buying_power),
              {"     Open P&L ", fg(Color::Gray)},
              signed_figure(m.open_pl)}),
        Line({{"  Day RPL ", fg(Color::Gray)},
              signed_figure(m.day_closed_pl),
              {"     Margin ", fg(Color::Gray)},
              white_figure(m.initial_margin)}),
    };
    // Lines too long for the box end in an ellipsis rather than wrapping.
    widgets::render_paragraph(buf, inner, lines, Align::Left, Overflow::Ellipsis);
}

// Legend label for one hotkey. A missing quantity reads as 1; a quantity is cut towards zero, so
// 2.9 shows "buy×2", and one that has no 64-bit whole number shows 0. An unknown kind shows the
// binding's raw action text.
std::string legend_label(const HotkeyBinding& b) {
    switch (b.kind) {
        case HotkeyAction::LimitBuy:
            return fmt::format("buy×{}", b.quantity ? whole_number(*b.quantity).value_or(0) : 1);
        case HotkeyAction::LimitSell:
            return fmt::format("sell×{}", b.quantity ? whole_number(*b.quantity).value_or(0) : 1);
        case HotkeyAction::CloseHalf: return "½close";
        case HotkeyAction::ClosePosition: return "close";
        case HotkeyAction::Unknown: break;
    }
    return b.action;
}

// The quote line: the active symbol, its quote figures or "no quote", then the hotkey legend.
// Without an active symbol it shows only a hint.
Line quote_line(const SessionView& view) {
    if (!view.active_symbol)
        return Line("  navigate to a position or order — that symbol becomes active for hotkeys", fg(Color::DarkGray));
    const std::string& sym = *view.active_symbol;
    Line l;
    l.spans.push_back({"  ", {}});
    l.spans.push_back({sym, fg_bold(Color::White)});
    l.spans.push_back({"  ", {}});
    if (auto it = view.state.quotes.find(sym); it != view.state.quotes.end()) {
        append_quote_figures(l, it->second, Color::DarkGray, true);
    } else {
        l.spans.push_back({"no quote", fg(Color::DarkGray)});
        l.spans.push_back({"  ", {}});
    }
    // Each hotkey shows as key:label after a separator, e.g. key "Shift+Ctrl+B" bound to LimitBuy
    // with quantity 100 gives "S-C-B:buy×100".
    if (!view.config.hotkeys.empty()) {
        l.spans.push_back({"│  ", fg(Color::DarkGray)});
        bool first = true;
        for (const HotkeyBinding& b : view.config.hotkeys) {
            if (!first) l.spans.push_back({"  ", fg(Color::DarkGray)});
            first = false;
            l.spans.push_back({legend_key_text(b.key) + ":" + legend_label(b), fg(Color::Cyan)});
        }
    }
    return l;
}

// The rows of a table drawn over `area`, as table_window gives them. The keys act on row 0 of the
// focused table when nothing is selected there (`keys_act`), so that row is drawn selected then:
// the screen shows what `x` acts on.
widgets::TableWindow rows_window(const Rect& area, std::size_t rows, const widgets::TableState& state, bool keys_act) {
    // The forced first-row selection goes on a local copy, so the view's own table state stays
    // untouched; an empty table gets no selection.
    if (keys_act && rows > 0 && !state.selected) {
        widgets::TableState first;
        first.select(0);
        return widgets::table_window(area, rows, first);
    }
    return widgets::table_window(area, rows, state);
}

// The title carries the row count; the focused table also gets the Tab hint and a cyan border.
Block table_block(std::string_view name, std::size_t count, bool focused) {
    const std::string title =
        focused ? fmt::format(" {} ({}) — Tab:switch ", name, count) : fmt::format(" {} ({}) ", name, count);
    return Block{Line(title), fg(focused ? Color::Cyan : Color::Gray)};
}

void render_positions(Buffer& buf, const Rect& area, const MainView& self, const SessionView& view) {
    // The positions table has the focus whenever the orders table does not.
    const bool focused = !self.orders_focused;
    const auto& positions = view.state.positions;
    const Rect inner = table_block("Positions", positions.size(), focused).render(buf, area);
    Table t;
    t.header = Row{{Line("Symbol"), Line("Qty"), Line("Cost"), Line("Cost Basis"), Line("")}, fg_bold(Color::Yellow)};
    t.widths_percent = {28, 15, 20, 22, 15};
    t.highlight_style = kSelected;
    // Rows whose name equals the active symbol are drawn cyan; with no active symbol the name is
    // compared with an empty string.
    const std::string active = view.active_symbol.value_or(std::string());
    // Only the rows that can be seen are built, scrolled as the table itself would scroll them.
    const widgets::TableWindow window = rows_window(inner.intersect(buf.area()), positions.size(), self.positions_state,
                                                    focused && !self.position_gone);
    t.rows.reserve(window.count);
    for (std::size_t i = window.first; i < window.first + window.count; ++i) {
        const Position& p = positions[i];
        std::string name = position_name(p);
        const double qty = p.quantity.value_or(0.0);
        Row r;
        const Color name_colour = name == active ? Color::Cyan : Color::White;
        r.cells.push_back(Line(std::move(name), fg_bold(name_colour)));
        // A missing quantity is shown as 0.0 in green.
        r.cells.push_back(Line(fmt::format("{:.1f}", qty), fg_bold(qty >= 0 ? Color::Green : Color::Red)));
        r.cells.push_back(Line(fmt_value(p.cost), fg(Color::White)));
        r.cells.push_back(Line(fmt_value(p.cost_basis), fg(Color::White)));
        // The close hint shows only on rows of the focused table whose quantity is non-zero.
        r.cells.push_back(Line(qty != 0 && focused ? "x:close" : "", fg(Color::Gray)));
        t.rows.push_back(std::move(r));
    }
    t.render(buf, inner, window.state);
}

void render_orders(Buffer& buf, const Rect& area, const MainView& self, const SessionView& view, OrdersDrawMemo& memo) {
    const bool focused = self.orders_focused;
    const Rect inner = table_block("Orders", view.orders.size(), focused).render(buf, area);
    // Only the rows that can be seen are read; the row order is the session list's own.
    const std::vector<std::size_t>& rows = view.orders.sorted_indices();
    const auto& entries = view.orders.entries();
    // Matching every fill of a long session is most of a frame; after a change of the list only
    // the instruments whose fills changed are matched again.
    RealizedPnlCache& pnl = memo.realized_pnl;
    // `follow` must run before any `at` below, so that the cache matches the current list.
    pnl.follow(view.orders);

    Table t;
    t.header = Row{{Line("Symbol"), Line("Side"), Line("Type"), Line("Qty"), Line("Limit"), Line("Fill"), Line("P&L"),
                    Line("Status"), Line("Time"), Line("")},
                   fg_bold(Color::Yellow)};
    t.widths_percent = {10, 7, 7, 7, 8, 8, 9, 12, 12, 10};
    t.highlight_style = kSelected;
    // Only the rows that can be seen are built (a long session holds thousands); the scrolling
    // is the table's own rule, worked out here on the whole list.
    const widgets::TableWindow window =
        rows_window(inner.intersect(buf.area()), rows.size(), self.orders_state, focused);
    for (std::size_t i = window.first; i < window.first + window.count; ++i) {
        // `rows[i]` indexes the entry list, and the same index keys the realized P&L cache.
        const Order& o = entries[rows[i]].second;
        // Rows of final orders are drawn gray; `cell` applies that to every column except P&L.
        const bool final = is_final_status(o.status);
        const std::optional<double> realized = pnl.at(rows[i]);
        std::string pnl_text;
        // Gains get an explicit plus: 12.5 gives "+12.50", -3 gives "-3.00"; without a realized
        // figure the cell stays empty.
        if (realized) pnl_text = *realized >= 0 ? fmt::format("+{:.2f}", *realized) : fmt::format("{:.2f}", *realized);

        Row r;
        auto cell = [&](std::string text, Style open_style) {
            r.cells.push_back(Line(std::move(text), final ? fg(Color::Gray) : open_style));
        };
        cell(o.instrument.value_or("?"), fg(Color::White));
        const std::string side = o.side.value_or("?");
        cell(side, fg_bold(side == "BUY" ? Color::Green : Color::Red));
        cell(o.order_type.value_or("?"), fg(Color::White));
        // The quantity is shown without its sign; the Side column carries the direction.
        cell(fmt::format("{:.1f}", std::fabs(o.quantity.value_or(0.0))), fg(Color::White));
        cell(fmt_value(o.limit_price), fg(Color::White));
        cell(fmt_value(o.average_price), fg(Color::White));
        Style pnl_style;
        // P&L colour applies only to final orders: gray without a figure, green for zero or more,
        // red below zero. Open orders keep the default style.
        if (final) pnl_style = fg(!realized ? Color::Gray : *realized >= 0 ? Color::Green : Color::Red);
        r.cells.push_back(Line(std::move(pnl_text), pnl_style));
        cell(o.status.value_or("?"), fg(Color::Cyan));
        cell(order_time_cell(o), fg(Color::White));
        // The cancel hint shows only on open orders of the focused table.
        cell(!final && focused ? "x:cancel" : "", fg(Color::Gray));
        t.rows.push_back(std::move(r));
    }
    t.render(buf, inner, window.state);
}

// With no status text the bar is the legend alone; otherwise the status is badged first and the
// legend follows with its leading spaces trimmed.
Line bottom_line(const SessionView& view) {
    const std::string& help = main_view::bottom_legend(view.connection);
    if (view.status_line.empty()) return Line(help, fg(Color::Gray));
    const std::string_view trimmed = std::string_view(help).substr(help.find_first_not_of(' '));
    return Line({{fmt::format(" {} ", view.status_line), on(Color::White, Color::DarkGray)},
                 {"  " + std::string(trimmed), fg(Color::Gray)}});
}

}  // namespace

// Two decimals, e.g. 1234.5 gives "1234.50".
std::string fmt_value(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : "--"; }

std::pair<std::string, Color> fmt_colored(const std::optional<double>& v) {
    if (!v) return {"--", Color::DarkGray};
    // Not-a-number fails the `>= 0` test and so comes out red.
    return {fmt_value(v), *v >= 0 ? Color::Green : Color::Red};
}

// Replacements run in order on the growing result; `pos` moves past each inserted text, so
// "Shift+Ctrl+X" becomes "S-Ctrl+X", then "S-C-X".
std::string legend_key_text(std::string_view key) {
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
            s.replace(pos, from.size(), to);
        return s;
    };
    std::string s(key);
    s = replace_all(std::move(s), "Shift+", "S-");
    s = replace_all(std::move(s), "Alt+", "M-");
    s = replace_all(std::move(s), "Ctrl+", "C-");
    return s;
}

std::vector<const Order*> orders_table_rows(const SessionOrders& session_orders, std::vector<std::string_view>* times) {
    // The row order is the session list's own, worked out once per change of the list, so that
    // the keys acting on "the selected row" and this table can never disagree.
    const auto& entries = session_orders.entries();
    const std::vector<std::size_t>& order = session_orders.sorted_indices();
    std::vector<const Order*> rows;
    rows.reserve(order.size());
    for (std::size_t i : order) rows.push_back(&entries[i].second);
    // Each time view points into the order's transaction time, else its issue time, else is empty,
    // matching the choice `order_time_cell` makes.
    if (times) {
        times->clear();
        times->reserve(order.size());
        for (const Order* o : rows)
            times->push_back(o->transaction_time ? std::string_view(*o->transaction_time)
                             : o->issue_time     ? std::string_view(*o->issue_time)
                                                 : std::string_view());
    }
    return rows;
}

// Same choice of time as the rows' time texts. Text of 19 or more characters is taken as
// "YYYY-MM-DDTHH:MM:SS…" and cut to the eight characters from offset 11, "HH:MM:SS"; shorter text
// is shown whole.
std::string order_time_cell(const Order& o) {
    const std::optional<std::string>& t = o.transaction_time ? o.transaction_time : o.issue_time;
    if (!t) return "--";
    if (t->size() >= 19) return t->substr(11, 8);
    return *t;
}

namespace {

// The main screen's rectangles: header, summary, quote line, the two tables, bottom bar. The
// bottom bar keeps the last row on any height; the rest shares what is above it.
struct Layout {
    Rect header, summary, quote, positions, orders, bottom;
};

// The bottom bar takes the last row first. Above it go a 1-row header, a 4-row summary and a 1-row
// quote line, and the tables take the rest, split about 40% positions and 60% orders.
Layout layout(const Rect& area) {
    const auto outer = widgets::split(area, Direction::Vertical, {Constraint::min(0), Constraint::length(1)});
    const auto rows =
        widgets::split(outer[0], Direction::Vertical,
                       {Constraint::length(1), Constraint::length(4), Constraint::length(1), Constraint::min(6)});
    const auto tables =
        widgets::split(rows[3], Direction::Vertical, {Constraint::percentage(40), Constraint::percentage(60)});
    return Layout{rows[0], rows[1], rows[2], tables[0], tables[1], outer[1]};
}

// The inside of a table's box, as Block::render gives it.
Rect box_inside(const Rect& r) { return r.empty() ? Rect{r.x, r.y, 0, 0} : r.inner(1); }

}  // namespace

// Uses the same layout and box inset as drawing, so the number of rows the keys act on matches
// what is drawn.
main_view::TableRoom main_view::table_room(const Rect& area) {
    const Layout l = layout(area);
    return TableRoom{data_rows(box_inside(l.positions)), data_rows(box_inside(l.orders))};
}

void main_view::render(Buffer& buf, const Rect& r, const MainView& self, const SessionView& view,
                       OrdersDrawMemo& memo) {
    // Clipping to the buffer first keeps the layout, and so every piece, inside the buffer.
    const Rect area = r.intersect(buf.area());
    const Layout l = layout(area);
    widgets::render_line(buf, l.header, header_line(view));
    render_summary(buf, l.summary, view);
    widgets::render_line(buf, l.quote, quote_line(view), Align::Left, Overflow::Ellipsis);
    render_positions(buf, l.positions, self, view);
    render_orders(buf, l.orders, self, view, memo);
    widgets::render_line(buf, l.bottom, bottom_line(view));
    // The version goes over the end of the bar, but never over all of it: the status must stay readable.
    const std::string version = fmt::format("v{} ", kVersionText);
    // The bar must be strictly wider than the version text, so at least one column of status or
    // legend stays visible.
    if (l.bottom.width > widgets::text_width(version))
        widgets::render_line(buf, l.bottom, Line(version, fg(Color::DarkGray)), Align::Right);
}

}  // namespace kelvix::tui
