// The three popups' drawing: order entry, account switch, configuration editor.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tui/screens/screen.h"
#include "tui/widgets/block.h"
#include "tui/widgets/layout.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {

using widgets::Block;
using widgets::Buffer;
using widgets::Color;
using widgets::Line;
using widgets::Rect;
using widgets::Span;
using widgets::Style;

namespace {

Style fg(Color c) { return Style::of(c); }
Style fg_bold(Color c) { return Style::of(c).with_bold(); }
Style on_bold(Color f, Color b) { return Style::on(f, b).with_bold(); }

// Clears the popup's rectangle and draws its cyan box; returns the inside.
Rect popup_frame(Buffer& buf, const Rect& r, const char* title) {
  buf.clear(r);
  return Block{Line(title), fg(Color::Cyan)}.render(buf, r);
}

void draw_rows(Buffer& buf, const Rect& inner, const std::vector<std::pair<uint16_t, Line>>& rows) {
  for (const auto& [row, line] : rows) {
    if (row >= inner.height) continue;
    widgets::render_line(buf, Rect{inner.x, static_cast<uint16_t>(inner.y + row), inner.width, 1}, line);
  }
}

std::string pad_right(std::string s, std::size_t cols) {
  const std::size_t w = widgets::text_width(s);
  if (w < cols) s.append(cols - w, ' ');
  return s;
}

std::string trim_right_spaces(std::string_view s) {
  const std::size_t end = s.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
}

// A choice inside a group: the chosen one in its own colours, the others white while the
// group has the focus and `idle` otherwise.
Span choice(std::string text, bool chosen, Style chosen_style, bool group_focused, Color idle) {
  if (chosen) return Span{std::move(text), chosen_style};
  return Span{std::move(text), fg(group_focused ? Color::White : idle)};
}

void quote_figures(Line& l, const PriceQuote& q, Color label_colour, bool pad_last) {
  if (q.bid) {
    l.spans.push_back({"Bid ", fg(label_colour)});
    l.spans.push_back({fmt::format("{:.2f}", *q.bid), fg_bold(Color::Green)});
    l.spans.push_back({"  ", {}});
  }
  if (q.ask) {
    l.spans.push_back({"Ask ", fg(label_colour)});
    l.spans.push_back({fmt::format("{:.2f}", *q.ask), fg_bold(Color::Red)});
    l.spans.push_back({"  ", {}});
  }
  if (q.last) {
    l.spans.push_back({"Last ", fg(label_colour)});
    l.spans.push_back({fmt::format("{:.2f}", *q.last), fg(Color::White)});
    if (pad_last) l.spans.push_back({"  ", {}});
  }
}

}  // namespace

void render_order_entry(Buffer& buf, const Rect& area, const App& app) {
  const uint16_t want_w = std::min<uint16_t>(area.width >= 4 ? area.width - 4 : 0, 86);
  const Rect r = widgets::popup_rect(want_w, 8, area);
  const Rect inner = popup_frame(buf, r, " Order Entry ");
  const OrderEntry& oe = app.order_entry;

  Line quote;
  if (oe.symbol.empty()) {
    quote = Line("  type a symbol, then Tab to Qty", fg(Color::Gray));
  } else {
    quote.spans.push_back({"  ", {}});
    quote.spans.push_back({oe.symbol, fg_bold(Color::Cyan)});
    if (auto it = app.app_state.quotes.find(oe.symbol); it != app.app_state.quotes.end()) {
      quote.spans.push_back({"  ", {}});
      quote_figures(quote, it->second, Color::Gray, false);
    } else {
      quote.spans.push_back({"  no quote yet", fg(Color::Gray)});
    }
  }

  auto field = [&](const std::string& text, std::size_t width, OrderField index) {
    if (oe.focus == index) return Span{trim_right_spaces(text) + "▌", on_bold(Color::Black, Color::White)};
    return Span{pad_right(text, width), fg(Color::White)};
  };
  Line fields({{"  Symbol ", fg(Color::Gray)}, field(oe.symbol, 12, OrderField::Symbol), {"   Qty ", fg(Color::Gray)},
               field(oe.qty, 8, OrderField::Quantity), {"   Price ", fg(Color::Gray)},
               field(oe.price, 10, OrderField::Price)});

  const bool buy = oe.side == Side::Buy;
  const bool limit = oe.order_type == OrderType::Limit;
  const bool day = oe.tif == TimeInForce::Day;
  const Style gray = fg(Color::Gray);
  Line choices({{"  Side ", gray},
                choice(" BUY ", buy, on_bold(Color::Black, Color::Green), oe.focus == OrderField::Side, Color::Gray),
                {"|", gray},
                choice(" SELL ", !buy, on_bold(Color::Black, Color::Red), oe.focus == OrderField::Side, Color::Gray),
                {"    Type ", gray},
                choice(" LIMIT ", limit, on_bold(Color::Black, Color::Yellow), oe.focus == OrderField::Type, Color::Gray),
                {"|", gray},
                choice(" MARKET ", !limit, on_bold(Color::Black, Color::Yellow), oe.focus == OrderField::Type, Color::Gray),
                {"    TIF ", gray},
                choice(" DAY ", day, on_bold(Color::Black, Color::Blue), oe.focus == OrderField::TimeInForce, Color::Gray),
                {"|", gray},
                choice(" GTC ", !day, on_bold(Color::Black, Color::Blue), oe.focus == OrderField::TimeInForce, Color::Gray),
                {"    ", {}},
                {" SEND ", on_bold(Color::Black, Color::Cyan)}});

  const Line status = oe.status.empty()
                          ? Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", gray)
                          : Line("  " + oe.status, fg_bold(Color::White));
  // A cut price must read as cut, not as another price.
  if (inner.height > 0)
    widgets::render_line(buf, Rect{inner.x, inner.y, inner.width, 1}, quote, widgets::Align::Left,
                         widgets::Overflow::Ellipsis);
  draw_rows(buf, inner, {{2, fields}, {3, choices}, {4, status}});
}

void render_account_switch(Buffer& buf, const Rect& area, const App& app) {
  const auto& accounts = app.app_state.accounts;
  const uint16_t want_h =
      static_cast<uint16_t>(std::min<std::size_t>(area.height, accounts.size() + 4));
  const Rect r = widgets::popup_rect(std::min<uint16_t>(area.width, 50), want_h, area);
  const Rect inner = popup_frame(buf, r, " Switch Account ");
  if (inner.empty()) return;
  const auto& current = app.app_state.current_account;
  const std::size_t shown = std::min<std::size_t>(accounts.size(), inner.height - 1u);
  for (std::size_t i = 0; i < shown; ++i) {
    const Account& a = accounts[i];
    const bool is_current = current && current->id == a.id;
    const bool picked = i == app.account_picker;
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

void render_config_editor(Buffer& buf, const Rect& area, const App& app) {
  const Rect r = widgets::popup_rect(std::min<uint16_t>(area.width, 66), 16, area);
  const Rect inner = popup_frame(buf, r, " Configuration ");
  const ConfigEditor& ed = app.config_editor;
  const Style gray = fg(Color::Gray);
  const Style dark = fg(Color::DarkGray);

  auto row = [&](const std::string& text, ConfigField index) {
    if (ed.focus == index) return Span{text + "▌", on_bold(Color::Black, Color::White)};
    return Span{pad_right(text, 42), fg(Color::White)};
  };
  const bool ibkr = ed.broker == BrokerType::Ibkr;
  const Style chosen = on_bold(Color::Black, Color::Cyan);

  Line broker({{"  Broker    ", gray}, choice(" dxTrade ", !ibkr, chosen, ed.focus == ConfigField::Broker, Color::DarkGray),
               {" | ", dark}, choice(" IBKR ", ibkr, chosen, ed.focus == ConfigField::Broker, Color::DarkGray),
               {"   ←→/Space:toggle", gray}});
  Line first = ibkr ? Line({{"  Gateway   ", gray}, row(ed.gateway, ConfigField::Gateway)}) : Line({{"  URL       ", gray}, row(ed.url, ConfigField::Url)});
  Line second = ibkr ? Line({{"  Client ID ", gray}, row(ed.client_id, ConfigField::ClientId)})
                     : Line({{"  Username  ", gray}, row(ed.username, ConfigField::Username)});
  Line third = ibkr ? Line() : Line({{"  Password  ", gray}, row(std::string(ed.password.size(), '*'), ConfigField::Password)});
  Line account({{"  Account   ", gray}, row(ed.account, ConfigField::Account), {"  optional", dark}});
  Line live({{"  Allow live", gray}, choice(" No  ", !ed.allow_live, chosen, ed.focus == ConfigField::AllowLive, Color::DarkGray),
             {" | ", dark}, choice(" Yes ", ed.allow_live, chosen, ed.focus == ConfigField::AllowLive, Color::DarkGray)});
  Line debug({{"  Debug log ", gray}, row(ed.debug_log, ConfigField::DebugLog), {"  empty = off", dark}});
  Line status = ed.status.empty() ? Line("  Tab:next field   Enter:save   Esc:cancel", gray)
                                  : Line("  " + ed.status, fg_bold(Color::White));
  draw_rows(buf, inner,
            {{1, broker}, {3, first}, {4, second}, {5, third}, {7, account}, {8, live}, {9, debug}, {11, status}});
}

}  // namespace kelvix::tui
