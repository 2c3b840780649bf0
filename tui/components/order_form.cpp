#include "tui/components/order_form.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/trading/order_rules.h"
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
void settle_price(OrderEntry& f, const AppState& state, const std::string& symbol_before) {
    if (f.symbol != symbol_before) {
        if (f.price_auto) {
            f.price.clear();
            f.price_auto = false;
        }
        f.price_cleared = false;
    }
    if (f.price.empty() && !f.symbol.empty() && !f.price_cleared) prefill_price(f, state);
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

void send_order(OrderEntry& f, Context& ctx) {
    // The tick of the symbol as it is sent, not as it was typed.
    const std::string sent_symbol = to_upper_unicode(trim_unicode_space(f.symbol));
    trading::Decision d = trading::form_order(
        {f.symbol, f.qty, f.price, f.side == Side::Buy, f.order_type == OrderType::Limit, f.tif == TimeInForce::Day},
        ctx.view.permission(), price_increment_of(ctx.view.state, sent_symbol));
    if (!d) {
        f.status = std::move(d.error());
        return;
    }
    auto r = ctx.session.place_order(*d);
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

void prefill_price(OrderEntry& f, const AppState& state) {
    auto text =
        trading::prefill_price(find_quote(state, f.symbol), f.side == Side::Buy, price_increment_of(state, f.symbol));
    if (!text) return;
    f.price = std::move(*text);
    f.price_auto = true;
}

void order_form::open(OrderEntry& f, Context& ctx, Side side, const std::string& symbol) {
    f = OrderEntry{};
    f.side = side;
    if (symbol.empty()) return;
    f.symbol = symbol;
    f.focus = OrderField::Quantity;
    prefill_price(f, ctx.view.state);
    ctx.session.subscribe_quotes(symbol);
}

void toggle_oe_field(OrderEntry& f) {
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
    OrderEntry& form;
    Context& ctx;
    void say(std::string text) { form.status = std::move(text); }
};

std::optional<std::string> needs_session(const FormAt& at) {
    if (at.ctx.view.connected()) return std::nullopt;
    return "Not connected";
}

// Tab from the symbol asks for its quotes.
KeyOutcome next_field(FormAt& at, const KeyEvent& key) {
    OrderEntry& f = at.form;
    if (f.focus == OrderField::Symbol && !f.symbol.empty() && at.ctx.view.connected())
        at.ctx.session.subscribe_quotes(f.symbol);
    f.focus = next_order_field(f.focus, key.mods & MOD_SHIFT);
    return KeyOutcome::Edited;
}

// Space flips a choice; in a text field it is typed.
KeyOutcome toggle(FormAt& at, const KeyEvent& key) {
    if (key.code == KeyCode::Char && !is_choice(at.form.focus)) return KeyOutcome::None;
    toggle_oe_field(at.form);
    return KeyOutcome::Edited;
}

KeyOutcome send(FormAt& at, const KeyEvent&) {
    send_order(at.form, at.ctx);
    return KeyOutcome::Done;
}

KeyOutcome back(FormAt&, const KeyEvent&) { return KeyOutcome::Close; }

KeyOutcome erase(FormAt& at, const KeyEvent&) {
    OrderEntry& f = at.form;
    if (f.focus == OrderField::Symbol) pop_char(f.symbol);
    if (f.focus == OrderField::Quantity) pop_char(f.qty);
    if (f.focus == OrderField::Price) erase_price(f);
    return KeyOutcome::Edited;
}

KeyOutcome type(FormAt& at, const KeyEvent& key) {
    OrderEntry& f = at.form;
    if (f.focus == OrderField::Symbol) {
        type_into_field(f.symbol, key.ch, symbol_char);
    } else if (f.focus == OrderField::Quantity) {
        type_into_field(f.qty, key.ch, number_char);
    } else if (f.focus == OrderField::Price) {
        enter_price(f, [&](std::string& field) { return type_into_field(field, key.ch, number_char); });
    }
    return KeyOutcome::Edited;  // a choice takes no text
}

using Row = KeyBinding<FormAt>;

// The form's keys, in its legend's order; a character no row takes is typed into the focused field.
constexpr std::array<Row, 6> kFormKeys{{
    {{named(KeyCode::Tab)}, "Tab:next field", kListedAlways, nullptr, next_field},
    {{named(KeyCode::Left), named(KeyCode::Right), letter(U' ')}, "←→ Space:toggle", kListedAlways, nullptr, toggle},
    {{named(KeyCode::Enter)}, "Enter:send", kListedAlways, needs_session, send},
    {{named(KeyCode::Esc)}, "Esc:back", kListedAlways, nullptr, back},
    {{named(KeyCode::Backspace)}, "", kListedAlways, nullptr, erase},
    {{kAnyChar}, "", kListedAlways, nullptr, type},
}};
// The legend, made once: the table does not change while the program runs.
const std::string kFormLegend = legend(kFormKeys, "  ", "   ");

}  // namespace

KeyOutcome order_form::on_key(OrderEntry& f, Context& ctx, const KeyEvent& key) {
    const std::string symbol_before = f.symbol;
    FormAt at{f, ctx};
    const KeyOutcome out = dispatch(kFormKeys, at, key);
    // Sending and closing leave the fields as they are; any other key may have changed the symbol
    // or come after a quote that can fill an empty price.
    if (out == KeyOutcome::None || out == KeyOutcome::Edited) settle_price(f, ctx.view.state, symbol_before);
    return out;
}

void order_form::on_paste(OrderEntry& f, const SessionView& view, std::string_view text) {
    const std::string symbol_before = f.symbol;
    switch (f.focus) {
        case OrderField::Symbol: paste_into_field(f.symbol, text, symbol_char); break;
        case OrderField::Quantity: paste_into_field(f.qty, text, number_char); break;
        case OrderField::Price:
            enter_price(f, [&](std::string& field) { return paste_into_field(field, text, number_char); });
            break;
        default: break;  // a choice takes no text
    }
    settle_price(f, view.state, symbol_before);
}

// ---- drawing ----

using namespace popup;

void order_form::render(Buffer& buf, const Rect& area, const OrderEntry& oe, const SessionView& view) {
    const uint16_t want_w = std::min<uint16_t>(area.width >= 4 ? area.width - 4 : 0, 86);
    const Rect r = widgets::popup_rect(want_w, 8, area);
    const Rect inner = popup_frame(buf, r, " Order Entry ");

    Line quote;
    if (oe.symbol.empty()) {
        quote = Line("  type a symbol, then Tab to Qty", fg(Color::Gray));
    } else {
        quote.spans.push_back({"  ", {}});
        quote.spans.push_back({oe.symbol, fg_bold(Color::Cyan)});
        if (auto it = view.state.quotes.find(oe.symbol); it != view.state.quotes.end()) {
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

    const Line status = oe.status.empty() ? Line(kFormLegend, gray) : Line("  " + oe.status, fg_bold(Color::White));
    // A cut price must read as cut, not as another price.
    if (inner.height > 0)
        widgets::render_line(buf, Rect{inner.x, inner.y, inner.width, 1}, quote, widgets::Align::Left,
                             widgets::Overflow::Ellipsis);
    draw_rows(buf, inner, {{2, fields}, {3, choices}, {4, status}});
}

}  // namespace kelvix::tui
