// The broker-neutral records through which both back ends, the account state and the screen talk.
// Optional fields are std::optional; fields are in declaration order (the order-log JSON form and
// the readers follow it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/json_value.h"

namespace kelvix {

// One leg of an order, every field optional so a back end fills in only what it receives. The
// defaulted == compares all eight fields in order. Two absent optionals are equal, while a present
// NaN double makes a leg unequal even to itself.
struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> position_effect;
    std::optional<double> price;
    std::optional<double> leg_ratio;
    std::optional<double> quantity;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<double> average_price;
    bool operator==(const OrderLeg&) const = default;
};

// Every field is optional, including the identifiers, so an Order can exist with neither order_id
// nor order_chain_id. The defaulted == compares all members: legs element by element through
// OrderLeg ==, and instruments through JsonValue's own ==.
struct Order {
    std::optional<std::string> account;
    std::optional<std::string> order_id;
    std::optional<std::string> order_code;
    std::optional<int64_t> version;
    std::optional<std::string> client_order_id;
    std::optional<std::string> action_code;
    std::optional<int64_t> leg_count;
    std::optional<std::string> order_type;  // JSON key "type"
    std::optional<std::string> instrument;  // the symbol
    std::optional<std::string> status;
    std::optional<bool> final_status;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    // An absent legs and a present but empty vector compare unequal under ==, even though both
    // hold no leg.
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issue_time;
    std::optional<std::string> transaction_time;
    std::optional<std::string> order_chain_id;
    std::optional<double> quantity;
    std::optional<double> limit_price;
    std::optional<double> average_price;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<std::string> reject_reason;
    std::optional<std::string> time_in_force;
    std::optional<JsonValue> instruments;
    std::optional<int64_t> created_time;
    std::optional<int64_t> modified_time;
    std::optional<int64_t> last_fill_time;
    bool operator==(const Order&) const = default;
};

// The order key: order_chain_id when present, else order_id (may be absent or empty). It keys the
// session order list and the realized P&L, and tells which orders of two lists are the same.
inline const std::optional<std::string>& order_key(const Order& o) {
    // The choice rests on presence, not content. A chain id holding "" still wins over a non-empty
    // order_id, so {order_chain_id "", order_id "A1"} keys as "". The returned reference points
    // into o and must not outlive it.
    return o.order_chain_id ? o.order_chain_id : o.order_id;
}

// Both parts take part in equality, so a key whose position_code is absent differs from one whose
// position_code is an empty string.
struct PositionKey {
    std::optional<std::string> instrument_id;
    std::optional<std::string> position_code;
    bool operator==(const PositionKey&) const = default;
};

// The defaulted == also compares the JsonValue members take_profit and stop_loss, so positions
// differing only in those are distinct.
struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> account_id;
    std::optional<PositionKey> position_key;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> cost_basis;
    std::optional<double> open_cost;
    std::optional<double> margin_rate;
    std::optional<int64_t> time;
    std::optional<int64_t> modified_time;
    std::optional<std::string> user_login;
    std::optional<JsonValue> take_profit;
    std::optional<JsonValue> stop_loss;
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;  // JSON key "type"
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<int32_t> currency_precision;
    std::optional<int32_t> precision;
    std::optional<double> pips_size;
    std::optional<double> quantity_increment;
    std::optional<int32_t> quantity_precision;
    std::optional<double> price_increment;
    std::optional<double> lot_size;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> trading_hours;
    // Equality of this map ignores insertion order: the same pairs inserted differently still
    // compare equal.
    std::optional<std::unordered_map<std::string, std::string>> additional_fields;
    bool operator==(const Instrument&) const = default;
};

// The figures are independent optionals, and nothing here derives one from another. An absent
// value stays absent rather than reading as zero.
struct AccountMetrics {
    std::optional<double> available_funds;
    std::optional<double> open_pl;
    std::optional<double> equity;
    std::optional<double> initial_margin;
    std::optional<double> maintenance_margin;
    std::optional<double> net_liquidation;
    std::optional<double> cash_without_loan;
    std::optional<double> stock_buying_power;
    std::optional<double> settled_funds;
    std::optional<double> day_closed_pl;
    std::optional<double> day_net_pl;
    std::optional<double> day_open_pl;
    bool operator==(const AccountMetrics&) const = default;
};

// Only id is a plain string, so a default-constructed Account has an empty id.
struct Account {
    std::string id;  // required
    std::optional<std::string> account_code;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    std::optional<bool> paper_money;
    // Paper only when the flag is present and true; an absent flag counts as live.
    bool is_paper() const { return paper_money.value_or(false); }
    // == sees paper_money absent and paper_money false as different, though is_paper() returns
    // false for both.
    bool operator==(const Account&) const = default;
};

// symbol defaults to empty. bid, ask and last may each be missing independently, so a quote with
// only last is valid.
struct PriceQuote {
    std::string symbol;  // required
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<int64_t> timestamp;
    std::optional<int64_t> volume;
    bool operator==(const PriceQuote&) const = default;
};

// An order in one of these statuses works no more. Exact and case-sensitive: "Filled" is none.
inline bool is_final_status(std::string_view status) {
    // A linear scan over six literals with exact comparison. Both spellings of the cancelled
    // status count; an empty string, "filled" or " FILLED" return false.
    for (std::string_view s : {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"})
        if (status == s) return true;
    return false;
}

// The underlying values are fixed explicitly in a uint8_t, so a stored or cast number maps to the
// same status regardless of enumerator order.
enum class ShortLocateStatus : uint8_t { Pending = 0, Quoted = 1, Accepted = 2, Declined = 3, Expired = 4, Failed = 5 };

// The status as the debug notation writes it: Pending, Quoted, ...
namespace notation {
// Each of the six enumerators returns its own name spelled as declared.
inline std::string_view status_name(ShortLocateStatus s) {
    switch (s) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only for a value outside the six enumerators, e.g.
    // static_cast<ShortLocateStatus>(9), since every listed case returns.
    return "Unknown";
}
}  // namespace notation

// All fields are plain values with zero or empty defaults, so two default-constructed quotes
// compare equal.
struct ShortLocateQuote {
    int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;
    bool operator==(const ShortLocateQuote&) const = default;
};

// A new request starts Pending with no quote. status and quote are separate fields, and nothing
// here ties one to the other.
struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string created_at;
    bool operator==(const ShortLocateRequest&) const = default;
};

// Every field is optional. tick_size comes first here, unlike the id-first order of Instrument.
struct SymbolSuggest {
    std::optional<double> tick_size;
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;
    std::optional<std::string> exchange;
    bool operator==(const SymbolSuggest&) const = default;
};

}  // namespace kelvix
