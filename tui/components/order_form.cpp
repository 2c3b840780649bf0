#include "tui/components/order_form.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "core/trading/order_rules.h"
#include "tui/app.h"
#include "tui/session.h"
#include "tui/components/key_bindings.h"
#include "tui/components/popup.h"
#include "tui/components/quote_figures.h"
#include "tui/components/text_input.h"
#include "tui/widgets/layout.h"

namespace kelvix::tui {

namespace {

// ---- order entry ----

// Letters a to z are stored upper-cased; anything else as it is.
std::optional<char32_t> symbol_char(char32_t c) { return c >= U'a' && c <= U'z' ? c - 0x20 : c; }

// A quantity or a price takes digits and the point only.
std::optional<char32_t> number_char(char32_t c) {
    if ((c >= U'0' && c <= U'9') || c == U'.') return c;
    return std::nullopt;
}

// After any key: an automatic price belongs to the symbol it was taken for (a quote of "A" must
// not stay as the price of "AAPL"), and an empty price is filled from the quote unless the trader
// emptied it for typing.
void settle_price(App& app, const std::string& symbol_before) {
    OrderEntry& f = app.screen.order_entry;
    if (f.symbol != symbol_before) {
        if (f.price_auto) {
            f.price.clear();
            f.price_auto = false;
        }
        f.price_cleared = false;
    }
    if (f.price.empty() && !f.symbol.empty() && !f.price_cleared) prefill_price(app);
}

// Text typed or pasted into the price: over a prefilled price it takes the field's place (as in
// any form's prefilled field), so that the digits typed are the price sent, not digits after the
// quote's.
void enter_price(OrderEntry& f, const std::function<bool(std::string&)>& put) {
    if (!f.price_auto) {
        put(f.price);
        return;
    }
    std::string typed;
    if (!put(typed)) return;  // a character the price refuses leaves the prefill as it was
    f.price = std::move(typed);
    f.price_auto = false;
}

// Backspace on the price: a prefilled price goes whole; the trader's loses its last character.
void erase_price(OrderEntry& f) {
    if (f.price_auto) f.price.clear();
    else pop_char(f.price);
    f.price_auto = false;
    if (f.price.empty()) f.price_cleared = true;
}

// The order form's next field after the focus (before it, with `back`), round the list.
OrderField next_order_field(OrderField focus, bool back) {
    const size_t n = kOrderFields.size();
    size_t at = 0;
    while (at < n && kOrderFields[at] != focus) ++at;
    if (at == n) at = 0;
    return kOrderFields[back ? (at + n - 1) % n : (at + 1) % n];
}

const PriceQuote* form_quote(const App& app, const std::string& symbol) {
    auto it = app.app_state.quotes.find(symbol);
    return it == app.app_state.quotes.end() ? nullptr : &it->second;
}

void send_order(App& app) {
    OrderEntry& f = app.screen.order_entry;
    if (!require_session(app, f.status)) return;
    // The tick of the symbol as it is sent, not as it was typed.
    const std::string sent_symbol = to_upper_unicode(trim_unicode_space(f.symbol));
    trading::Decision d = trading::form_order(
        {f.symbol, f.qty, f.price, f.side == Side::Buy, f.order_type == OrderType::Limit, f.tif == TimeInForce::Day},
        trading_permission(app), price_increment_of(app, sent_symbol));
    if (!d) {
        f.status = std::move(d.error());
        return;
    }
    auto r = send_order_request(app, *d);
    f.status = r ? fmt::format("Sent: {}", *r) : fmt::format("Error: {}", r.error().to_string());
}

}  // namespace

void pop_char(std::string& s) {
    if (s.empty()) return;
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    s.erase(i);
}

std::string_view trim_unicode_space(std::string_view text) { return trading::trim_unicode_space(text); }

std::optional<double> parse_positive_number(std::string_view text) { return trading::parse_positive_number(text); }

void prefill_price(App& app) {
    OrderEntry& f = app.screen.order_entry;
    auto text =
        trading::prefill_price(form_quote(app, f.symbol), f.side == Side::Buy, price_increment_of(app, f.symbol));
    if (!text) return;
    f.price = std::move(*text);
    f.price_auto = true;
}

void open_order_entry(App& app, Side side) {
    if (!require_session(app, app.screen.status_line, kNotConnectedPressC)) return;
    std::optional<std::string> symbol;
    if (app.screen.main_view.orders_focused) {
        if (app.screen.main_view.orders_state.selected) {
            auto idx = sorted_order_indices(app.session_orders);
            size_t i = *app.screen.main_view.orders_state.selected;
            if (i < idx.size()) symbol = app.session_orders.entries()[idx[i]].second.instrument;
        }
    } else if (app.screen.main_view.positions_state.selected &&
               *app.screen.main_view.positions_state.selected < app.app_state.positions.size()) {
        symbol = app.app_state.positions[*app.screen.main_view.positions_state.selected].symbol;
    }
    if (!symbol || symbol->empty()) symbol = app.screen.active_symbol.value_or("");
    app.screen.order_entry = OrderEntry{};
    app.screen.order_entry.side = side;
    if (!symbol->empty()) {
        app.screen.order_entry.symbol = *symbol;
        app.screen.order_entry.focus = OrderField::Quantity;
        prefill_price(app);
        (void)app.session.handle->subscribe_quotes({*symbol});
    }
    app.screen.mode = Mode::OrderEntry;
}

void toggle_oe_field(App& app) {
    OrderEntry& f = app.screen.order_entry;
    switch (f.focus) {
        case OrderField::Side: f.side = f.side == Side::Buy ? Side::Sell : Side::Buy; break;
        case OrderField::Type:
            f.order_type = f.order_type == OrderType::Limit ? OrderType::Market : OrderType::Limit;
            break;
        case OrderField::TimeInForce: f.tif = f.tif == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day; break;
        default: break;
    }
}

namespace {

// The order form at a key press; its messages go to its own line.
struct FormAt {
    App& app;
    void say(std::string text) { app.screen.order_entry.status = std::move(text); }
};

using FormRow = KeyBinding<FormAt>;

// The form's keys, in its legend's order; a character no row takes is typed into the focused field.
constexpr std::array<FormRow, 6> kFormKeys{{
    {{named(KeyCode::Tab)},
     "Tab:next field",
     kListedAlways,
     nullptr,
     [](FormAt& at, const KeyEvent& key) {
         OrderEntry& f = at.app.screen.order_entry;
         if (f.focus == OrderField::Symbol && !f.symbol.empty() && at.app.session.handle) {
             (void)at.app.session.handle->subscribe_quotes({f.symbol});
         }
         f.focus = next_order_field(f.focus, key.mods & MOD_SHIFT);
         return KeyOutcome::Edited;
     }},
    // Space flips a choice; in a text field it is typed.
    {{named(KeyCode::Left), named(KeyCode::Right), letter(U' ')},
     "←→ Space:toggle",
     kListedAlways,
     nullptr,
     [](FormAt& at, const KeyEvent& key) {
         if (key.code == KeyCode::Char && !is_choice(at.app.screen.order_entry.focus)) return KeyOutcome::None;
         toggle_oe_field(at.app);
         return KeyOutcome::Edited;
     }},
    {{named(KeyCode::Enter)},
     "Enter:send",
     kListedAlways,
     [](const FormAt& at) -> std::optional<std::string> {
         if (at.app.session.handle) return std::nullopt;
         return std::string(kNotConnected);
     },
     [](FormAt& at, const KeyEvent&) {
         send_order(at.app);
         return KeyOutcome::Done;
     }},
    {{named(KeyCode::Esc)},
     "Esc:back",
     kListedAlways,
     nullptr,
     [](FormAt& at, const KeyEvent&) {
         at.app.screen.mode = Mode::Normal;
         return KeyOutcome::Close;
     }},
    {{named(KeyCode::Backspace)},
     "",
     kListedAlways,
     nullptr,
     [](FormAt& at, const KeyEvent&) {
         OrderEntry& f = at.app.screen.order_entry;
         if (f.focus == OrderField::Symbol) pop_char(f.symbol);
         if (f.focus == OrderField::Quantity) pop_char(f.qty);
         if (f.focus == OrderField::Price) erase_price(f);
         return KeyOutcome::Edited;
     }},
    {{kAnyChar},
     "",
     kListedAlways,
     nullptr,
     [](FormAt& at, const KeyEvent& key) {
         OrderEntry& f = at.app.screen.order_entry;
         if (f.focus == OrderField::Symbol) {
             type_into_field(f.symbol, key.ch, symbol_char);
         } else if (f.focus == OrderField::Quantity) {
             type_into_field(f.qty, key.ch, number_char);
         } else if (f.focus == OrderField::Price) {
             enter_price(f, [&](std::string& field) { return type_into_field(field, key.ch, number_char); });
         }
         return KeyOutcome::Edited;
     }},
}};

}  // namespace

void order_form::on_key(App& app, const KeyEvent& key) {
    const std::string symbol_before = app.screen.order_entry.symbol;
    FormAt at{app};
    const KeyOutcome out = dispatch(kFormKeys, at, key);
    // Sending and closing leave the fields as they are; any other key may have changed the symbol
    // or come after a quote that can fill an empty price.
    if (out == KeyOutcome::None || out == KeyOutcome::Edited) settle_price(app, symbol_before);
}

void order_form::on_paste(App& app, std::string_view text) {
    OrderEntry& f = app.screen.order_entry;
    const std::string symbol_before = f.symbol;
    switch (f.focus) {
        case OrderField::Symbol: paste_into_field(f.symbol, text, symbol_char); break;
        case OrderField::Quantity: paste_into_field(f.qty, text, number_char); break;
        case OrderField::Price:
            enter_price(f, [&](std::string& field) { return paste_into_field(field, text, number_char); });
            break;
        default: break;  // a choice takes no text
    }
    settle_price(app, symbol_before);
}

// ---- drawing ----

using namespace popup;

void order_form::render(Buffer& buf, const Rect& area, const App& app) {
    const uint16_t want_w = std::min<uint16_t>(area.width >= 4 ? area.width - 4 : 0, 86);
    const Rect r = widgets::popup_rect(want_w, 8, area);
    const Rect inner = popup_frame(buf, r, " Order Entry ");
    const OrderEntry& oe = app.screen.order_entry;

    Line quote;
    if (oe.symbol.empty()) {
        quote = Line("  type a symbol, then Tab to Qty", fg(Color::Gray));
    } else {
        quote.spans.push_back({"  ", {}});
        quote.spans.push_back({oe.symbol, fg_bold(Color::Cyan)});
        if (auto it = app.app_state.quotes.find(oe.symbol); it != app.app_state.quotes.end()) {
            quote.spans.push_back({"  ", {}});
            append_quote_figures(quote, it->second, Color::Gray, false);
        } else {
            quote.spans.push_back({"  no quote yet", fg(Color::Gray)});
        }
    }

    auto field = [&](const std::string& text, std::size_t width, OrderField index) {
        if (oe.focus == index) return Span{trim_right_spaces(text) + "▌", on_bold(Color::Black, Color::White)};
        return Span{pad_right(text, width), fg(Color::White)};
    };
    Line fields({{"  Symbol ", fg(Color::Gray)},
                 field(oe.symbol, 12, OrderField::Symbol),
                 {"   Qty ", fg(Color::Gray)},
                 field(oe.qty, 8, OrderField::Quantity),
                 {"   Price ", fg(Color::Gray)},
                 field(oe.price, 10, OrderField::Price)});

    const bool buy = oe.side == Side::Buy;
    const bool limit = oe.order_type == OrderType::Limit;
    const bool day = oe.tif == TimeInForce::Day;
    const Style gray = fg(Color::Gray);
    Line choices(
        {{"  Side ", gray},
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

    const Line status =
        oe.status.empty() ? Line(legend(kFormKeys, "  ", "   "), gray) : Line("  " + oe.status, fg_bold(Color::White));
    // A cut price must read as cut, not as another price.
    if (inner.height > 0)
        widgets::render_line(buf, Rect{inner.x, inner.y, inner.width, 1}, quote, widgets::Align::Left,
                             widgets::Overflow::Ellipsis);
    draw_rows(buf, inner, {{2, fields}, {3, choices}, {4, status}});
}

}  // namespace kelvix::tui
