// The order-entry form: the popup that sends one order, and the rules of its typed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <array>
#include <cstdint>

#include "core/text/unicode_case.h"  // for to_upper_unicode
#include "core/text/utf8.h"          // for append_utf8
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct App;

enum class Side : uint8_t { Buy, Sell };
enum class OrderType : uint8_t { Limit, Market };
enum class TimeInForce : uint8_t { Day, Gtc };

inline const char* side_text(Side s) { return s == Side::Buy ? "BUY" : "SELL"; }
inline const char* order_type_text(OrderType t) { return t == OrderType::Limit ? "LIMIT" : "MARKET"; }
inline const char* tif_text(TimeInForce t) { return t == TimeInForce::Day ? "DAY" : "GTC"; }

// The order-entry form's fields, in the order Tab walks them.
enum class OrderField : uint8_t { Symbol, Quantity, Price, Side, Type, TimeInForce };
inline constexpr std::array<OrderField, 6> kOrderFields{OrderField::Symbol, OrderField::Quantity,
                                                        OrderField::Price,  OrderField::Side,
                                                        OrderField::Type,   OrderField::TimeInForce};
// The fields that hold a choice of two (Left, Right and Space flip them) rather than typed text.
inline bool is_choice(OrderField f) {
    return f == OrderField::Side || f == OrderField::Type || f == OrderField::TimeInForce;
}

// The order-entry form.
struct OrderEntry {
    std::string symbol;  // letters a to z are stored upper-cased
    std::string qty;     // digits and "." only
    std::string price;   // digits and "." only
    std::string status;  // the form's own message line
    Side side = Side::Buy;
    OrderType order_type = OrderType::Limit;
    TimeInForce tif = TimeInForce::Day;
    OrderField focus = OrderField::Symbol;
    // True while `price` holds what the prefill put there (not typed by the user): a change of
    // the symbol then fills it again from the new symbol's quote.
    bool price_auto = false;

    bool operator==(const OrderEntry&) const = default;
};

// Opens the order-entry form for one side, with the symbol of the selected row or the active one.
void open_order_entry(App& app, Side side);

namespace order_form {
// Tab and Shift+Tab walk the fields, Left, Right and Space flip a choice, Enter sends, Esc closes.
void on_key(App& app, const KeyEvent& key);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);
}  // namespace order_form

// Flips the choice under the form's focus.
void toggle_oe_field(App& app);

// Fills the order form's price from the quote of its symbol (ask for a buy, bid for a sell,
// else last); leaves it alone when there is no such figure.
void prefill_price(App& app);

// The whole text as a finite decimal number above zero: no sign, no trailing characters, no
// overflow. White space at both ends is allowed.
std::optional<double> parse_positive_number(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);
// Removes the last character (a whole UTF-8 sequence) of the text.
void pop_char(std::string& s);

}  // namespace kelvix::tui
