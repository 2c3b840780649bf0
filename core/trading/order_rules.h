// The rules that turn a trader's key into an order: the price taken off a quote, the quantity, and
// whether the account may be traded at all. Pure: the caller hands in the quote, the position, the
// instrument and the permission, and gets the order to send or the text that says why not.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/error.h"
#include "core/model/types.h"

namespace kelvix::trading {

// A figure at or above this is no price (a platform's placeholder, an overflow), never a limit.
inline constexpr double kPriceCeiling = 1'000'000'000.0;
// The largest quantity an order may carry.
inline constexpr double kMaxQuantity = 1'000'000'000.0;

// Finite, above zero and below kPriceCeiling.
bool is_price(double v);
// Finite, above zero and at most kMaxQuantity.
bool is_quantity(double v);

// The whole number `v` holds towards zero, or none when that number is outside the signed
// 64-bit range or `v` is not a number: never the nearest end, which would be another number.
std::optional<int64_t> to_int64(double v);

// The shortest decimal text that reads back as `v`, never in exponent form ("1", "1.5").
std::string plain_decimal(double v);

// The figure an order on that side is priced from: the ask for a buy, the bid for a sell, the last
// price when that one is missing. A figure that is no price counts as missing, and so does one
// that rounds to nothing on the instrument's tick (`increment`), or on the cent when the tick is
// not known: a platform's 1e-300 is no bid, even though it is above zero.
std::optional<double> quote_price(const PriceQuote* quote, bool buy, std::optional<double> increment = std::nullopt);

// The price on the instrument's tick (`increment`, when known and usable), else on the cent at or
// above 1.00 and on 0.0001 below.
double round_to_tick(double price, std::optional<double> increment);

// What the session may trade: the account orders go to (none before one is known) and the
// configuration's live-account permission.
struct Permission {
    const Account* account = nullptr;
    bool allow_live = false;
    // Without `account`: the id of the account orders would still go to although the screen shows
    // none (the platform named no current account after a move). Whether it is live is not known,
    // so it is refused as a live one.
    const std::string* unshown_account = nullptr;
};

// "Blocked: {} is a live account (enable allow_live to trade live)" when the account is live (or
// unshown) and live trading is not allowed; none otherwise (also before any account is known).
std::optional<std::string> live_block(const Permission& p);
std::string live_block_text(std::string_view account_id);

// The refusal of a connect that ended on `current`: a live account without permission gives
// LiveAccountGuard. `refuse_unknown`: ending on no account at all is refused too, as "unknown".
std::optional<Error> connect_guard(const std::optional<Account>& current, bool allow_live, bool refuse_unknown);

// One order as the broker interface takes it.
struct OrderRequest {
    std::string symbol;
    std::string side;        // "BUY" or "SELL"
    std::string order_type;  // "LIMIT" or "MARKET"
    double quantity = 0;
    std::optional<double> limit_price;
    std::string tif;  // "DAY" or "GTC"
    std::optional<std::string> position_effect;
    bool operator==(const OrderRequest&) const = default;
};
// The order, or the text that says why nothing is sent.
using Decision = std::expected<OrderRequest, std::string>;

// A limit_buy / limit_sell hotkey: `quantity` (1 when absent) at the side's quote figure plus
// `offset`, on the instrument's tick.
Decision hotkey_limit(std::string_view symbol, bool buy, std::optional<double> quantity, std::optional<double> offset,
                      const PriceQuote* quote, const Instrument* instrument, const Permission& permission);

// The close_half hotkey: half the position (at least 1, never more than is held) against its
// side, at the quote, marked CLOSING.
Decision close_half(std::string_view symbol, const Position* position, const PriceQuote* quote,
                    const Instrument* instrument, const Permission& permission);

// The order form's fields as typed.
struct FormFields {
    std::string_view symbol, qty, price;
    bool buy = true;
    bool limit = true;
    bool day = true;
};
// `price_increment`: the tick of the symbol's instrument, when it is known. A limit price must lie
// on it: "Price {} is not a multiple of the tick {}" (the price as typed, the tick as its shortest
// decimal) otherwise.
Decision form_order(const FormFields& form, const Permission& permission,
                    std::optional<double> price_increment = std::nullopt);

// Whether the decimal text `price` (digits and at most one point) is a whole number of ticks,
// worked out on the decimal digits, not in binary; none when the tick cannot be used (not a
// finite figure above zero, or more digits than the check holds).
std::optional<bool> on_tick(std::string_view price, double increment);

// The form's price prefill: the side's quote figure with two decimals, or none.
std::optional<std::string> prefill_price(const PriceQuote* quote, bool buy,
                                         std::optional<double> increment = std::nullopt);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);
// The whole text as a finite decimal number above zero: digits and points only, white space at
// both ends allowed.
std::optional<double> parse_positive_number(std::string_view text);

}  // namespace kelvix::trading
