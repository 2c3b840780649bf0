// The state of the order form that the application record holds; its keys and
// drawing are in tui/components/order_form.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <array>
#include <cstdint>

namespace kelvix::tui {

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
    // the symbol then fills it again from the new symbol's quote, and the first character typed
    // replaces it rather than extending it.
    bool price_auto = false;
    // The trader emptied the price: it stays empty for typing until the symbol changes, rather than
    // being filled again from the quote.
    bool price_cleared = false;

    bool operator==(const OrderEntry&) const = default;
};

}  // namespace kelvix::tui
