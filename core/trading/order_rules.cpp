#include "core/trading/order_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text/unicode_case.h"
#include "core/text/utf8.h"

namespace kelvix::trading {

namespace {

// The White_Space property of the Unicode character database.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point at `i` (advancing it); an invalid byte reads as itself, one byte long.
char32_t next_char(std::string_view s, size_t& i) {
    Utf8Char c = kelvix::decode_utf8(s, i, Utf8Forms::AnyLength);
    if (c.len == 0) return static_cast<unsigned char>(s[i++]);
    i += c.len;
    return c.cp;
}

std::string no_quote(std::string_view symbol) { return fmt::format("No quote for {} — press r", symbol); }

std::string out_of_range(double price, std::string_view symbol) {
    return fmt::format("Price {:.2f} for {} is out of range — check price_offset", price, symbol);
}

std::string bad_quantity(double qty) { return fmt::format("Invalid hotkey quantity: {}", plain_decimal(qty)); }

bool usable_increment(std::optional<double> increment) {
    return increment && std::isfinite(*increment) && *increment > 0;
}

// Nothing is left of the figure once it is rounded as an order's price would be: on the tick, or
// on the cent when the tick is not known.
bool rounds_to_nothing(double v, std::optional<double> increment) {
    if (usable_increment(increment)) return !(round_to_tick(v, increment) > 0);
    return !(std::round(v * 100.0) > 0);
}

// A decimal text as its digits before and after the point.
std::pair<std::string_view, std::string_view> split_point(std::string_view s) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) return {s, {}};
    return {s.substr(0, dot), s.substr(dot + 1)};
}

std::optional<double> increment_of(const Instrument* instrument) {
    if (!instrument) return std::nullopt;
    return instrument->price_increment;
}

// The limit price of a hotkey order: the side's quote figure plus `offset`, on the instrument's
// tick, checked after rounding (a price a hair above zero goes to zero on the tick).
std::expected<double, std::string> hotkey_price(std::string_view symbol, bool buy, double offset,
                                                const PriceQuote* quote, const Instrument* instrument) {
    auto figure = quote_price(quote, buy, increment_of(instrument));
    if (!figure) return std::unexpected(no_quote(symbol));
    const double px = round_to_tick(*figure + offset, increment_of(instrument));
    if (!is_price(px)) return std::unexpected(out_of_range(px, symbol));
    return px;
}

}  // namespace

bool is_price(double v) { return std::isfinite(v) && v > 0 && v < kPriceCeiling; }

bool is_quantity(double v) { return std::isfinite(v) && v > 0 && v <= kMaxQuantity; }

std::optional<int64_t> to_int64(double v) {
    if (std::isnan(v)) return std::nullopt;
    const double t = std::trunc(v);
    // -2^63 is a double and an int64; 2^63 is the first double past the range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::string plain_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::optional<double> quote_price(const PriceQuote* quote, bool buy, std::optional<double> increment) {
    if (!quote) return std::nullopt;
    auto usable = [&](const std::optional<double>& f) {
        return f && is_price(*f) && !rounds_to_nothing(*f, increment);
    };
    const std::optional<double>& side = buy ? quote->ask : quote->bid;
    if (usable(side)) return side;
    if (usable(quote->last)) return quote->last;
    return std::nullopt;
}

double round_to_tick(double price, std::optional<double> increment) {
    if (!std::isfinite(price)) return price;
    double inc = usable_increment(increment) ? *increment : 0;
    if (inc == 0) inc = std::fabs(price) >= 1.0 ? 0.01 : 0.0001;
    // Work in whole units of the increment's last decimal, so the result is the double nearest
    // to the decimal price rather than a product carrying binary noise (10.05 + 0.05 must go out
    // as 10.1, not 10.100000000000001).
    double scale = 1;
    for (int d = 0; d < 12; ++d) {
        double scaled = inc * scale;
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) break;
        scale *= 10;
    }
    double step_units = std::round(inc * scale);
    if (step_units <= 0) return price;
    double steps = std::round(price / inc);
    double units = steps * step_units;
    if (!std::isfinite(units) || std::fabs(units) > 9.0e15) return price;
    return units / scale;
}

std::string live_block_text(std::string_view account_id) {
    return fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account_id);
}

std::optional<std::string> live_block(const Permission& p) {
    if (p.allow_live) return std::nullopt;
    if (p.account) return p.account->is_paper() ? std::nullopt : std::optional(live_block_text(p.account->id));
    if (p.unshown_account) return live_block_text(*p.unshown_account);
    return std::nullopt;
}

std::optional<Error> connect_guard(const std::optional<Account>& current, bool allow_live, bool refuse_unknown) {
    if (allow_live) return std::nullopt;
    if (!current) {
        if (refuse_unknown) return Error::live_account_guard("unknown", std::nullopt);
        return std::nullopt;
    }
    if (current->is_paper()) return std::nullopt;
    return Error::live_account_guard(current->id, current->paper_money);
}

Decision hotkey_limit(std::string_view symbol, bool buy, std::optional<double> quantity, std::optional<double> offset,
                      const PriceQuote* quote, const Instrument* instrument, const Permission& permission) {
    if (auto blocked = live_block(permission)) return std::unexpected(std::move(*blocked));
    const double qty = quantity.value_or(1.0);
    if (!is_quantity(qty)) return std::unexpected(bad_quantity(qty));
    // TOML takes nan and inf as numbers: such an offset would send a limit order without a price.
    if (offset && !std::isfinite(*offset))
        return std::unexpected(fmt::format("Invalid hotkey price offset: {}", plain_decimal(*offset)));
    auto px = hotkey_price(symbol, buy, offset.value_or(0.0), quote, instrument);
    if (!px) return std::unexpected(std::move(px.error()));
    return OrderRequest{std::string(symbol), buy ? "BUY" : "SELL", "LIMIT", qty, *px, "DAY", std::nullopt};
}

Decision close_half(std::string_view symbol, const Position* position, const PriceQuote* quote,
                    const Instrument* instrument, const Permission& permission) {
    if (auto blocked = live_block(permission)) return std::unexpected(std::move(*blocked));
    const double q = position ? position->quantity.value_or(0.0) : 0.0;
    // A flat (or unreadable) position has nothing to close: selling "at least one" would open
    // a short.
    if (!position || !std::isfinite(q) || q == 0) return std::unexpected(fmt::format("No open position in {}", symbol));
    const bool buy = q < 0;
    const double held = std::fabs(q);
    const double half = std::min(std::max(held * 0.5, 1.0), held);
    if (!is_quantity(half)) return std::unexpected(bad_quantity(half));
    auto px = hotkey_price(symbol, buy, 0.0, quote, instrument);
    if (!px) return std::unexpected(std::move(px.error()));
    // CLOSING: on a hedging DXtrade account an order without it opens an opposite position.
    return OrderRequest{std::string(symbol), buy ? "BUY" : "SELL", "LIMIT", half, *px, "DAY", std::string("CLOSING")};
}

Decision form_order(const FormFields& form, const Permission& permission, std::optional<double> price_increment) {
    if (auto blocked = live_block(permission)) return std::unexpected(std::move(*blocked));
    std::string sym = to_upper_unicode(trim_unicode_space(form.symbol));
    if (sym.empty()) return std::unexpected(std::string("Enter symbol"));
    auto qty = parse_positive_number(form.qty);
    if (!qty || !is_quantity(*qty)) return std::unexpected(std::string("Enter valid quantity"));
    std::optional<double> price;
    if (form.limit) {
        price = parse_positive_number(form.price);
        if (!price) return std::unexpected(std::string("Enter valid price"));
        // The price as typed, not its binary neighbour: 187.41 is a whole number of 0.01 ticks.
        const std::string_view typed = trim_unicode_space(form.price);
        if (price_increment && on_tick(typed, *price_increment) == false) {
            return std::unexpected(
                fmt::format("Price {} is not a multiple of the tick {}", typed, plain_decimal(*price_increment)));
        }
    }
    return OrderRequest{std::move(sym),
                        form.buy ? "BUY" : "SELL",
                        form.limit ? "LIMIT" : "MARKET",
                        *qty,
                        price,
                        form.day ? "DAY" : "GTC",
                        std::nullopt};
}

std::optional<bool> on_tick(std::string_view price, double increment) {
    if (!usable_increment(increment)) return std::nullopt;
    if (price.empty() || price.find_first_not_of("0123456789.") != std::string_view::npos ||
        price.find('.') != price.rfind('.'))
        return std::nullopt;
    // The tick as the platform wrote it: the shortest decimal that reads back as the figure.
    const std::string tick = plain_decimal(increment);
    auto [tick_int, tick_frac] = split_point(tick);
    auto [px_int, px_frac] = split_point(price);
    while (!tick_frac.empty() && tick_frac.back() == '0') tick_frac.remove_suffix(1);
    while (!px_frac.empty() && px_frac.back() == '0') px_frac.remove_suffix(1);
    // A digit below the tick's last decimal: every multiple of the tick ends before it.
    if (px_frac.size() > tick_frac.size()) return false;
    // The tick in units of its last decimal; 18 digits keep the remainder below in 64 bits.
    uint64_t t = 0;
    int digits = 0;
    for (std::string_view part : {tick_int, tick_frac}) {
        for (char c : part) {
            if (t == 0 && c == '0') continue;
            if (++digits > 18) return std::nullopt;
            t = t * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (t == 0) return std::nullopt;
    // The price in the same units, reduced digit by digit: a typed price may be longer than any
    // integer type.
    uint64_t r = 0;
    auto feed = [&](char c) { r = (r * 10 + static_cast<uint64_t>(c - '0')) % t; };
    for (char c : px_int) feed(c);
    for (char c : px_frac) feed(c);
    for (size_t i = px_frac.size(); i < tick_frac.size(); ++i) feed('0');
    return r == 0;
}

std::optional<std::string> prefill_price(const PriceQuote* quote, bool buy, std::optional<double> increment) {
    auto figure = quote_price(quote, buy, increment);
    if (!figure) return std::nullopt;
    return fmt::format("{:.2f}", *figure);
}

std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t i = begin;
        if (!is_unicode_space(next_char(text, i))) break;
        begin = i;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        if (!is_unicode_space(next_char(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

std::optional<double> parse_positive_number(std::string_view text) {
    std::string_view s = trim_unicode_space(text);
    if (s.empty()) return std::nullopt;
    // Only what the field lets the user type: digits and points (from_chars alone would also
    // take "inf", "nan", signs and exponents).
    for (char c : s) {
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
    return v;
}

}  // namespace kelvix::trading
