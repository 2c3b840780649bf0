/*
 * Decodes DXtrade push bodies from nlohmann JSON trees into the wire records, reporting a mismatch
 * as an empty optional. Each public reader builds a Fields walker with the record's field count.
 * It then asks for every field in declaration order through optional, defaulted or required, each
 * paired with a reader for that field. The first failure sticks, later fields are skipped, and
 * done turns the half-filled record into nullopt. Nested records and lists use record_reader and
 * list_reader, which adapt a record reader to the field-reader signature. deserialize_nan_as_none
 * is the lenient number reader used for summary figures.
 */
#include "core/dxtrade/wire_records.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/model/records_json.h"

namespace kelvix::dxtrade {

namespace {

using json = nlohmann::json;

// Walks the fields of one record in declaration order, from an object by key or from an array
// by position. Any failure sticks: the record is then dropped whole.
class Fields {
public:
    // An array with more elements than the record has fields fails at once. For example, a
    // 6-element quote array fails against its 5 fields. A shorter array is accepted.
    Fields(const json& v, std::size_t field_count) : v_(v) {
        if (v.is_object()) {
            array_ = false;
        } else if (v.is_array()) {
            array_ = true;
            if (v.size() > field_count) ok_ = false;
        } else {
            ok_ = false;
        }
    }

    bool ok() const { return ok_; }

    // The next field's value, nullptr when absent (an array shorter than the record leaves its
    // trailing fields absent).
    const json* next(std::string_view key) {
        // After a failure nothing more is read, so later field calls are no-ops.
        if (!ok_) return nullptr;
        if (array_) {
            // The position advances on every call, so the record readers must request fields in
            // exact declaration order for arrays to line up.
            std::size_t i = index_++;
            return i < v_.size() ? &v_[i] : nullptr;
        }
        return json_member(v_, key);
    }

    // optional: absent and null give nothing.
    template <class T, class Reader>
    void optional(std::string_view key, std::optional<T>& out, Reader read) {
        const json* p = next(key);
        // The reader itself receives absent or null values and decides what they mean. The readers
        // used here accept both as "no value".
        if (ok_ && !read(p, out)) ok_ = false;
    }

    // default: absent gives the empty value, null fails.
    template <class T, class Reader>
    void defaulted(std::string_view key, T& out, Reader read) {
        const json* p = next(key);
        // Absent leaves the field's default untouched, such as 0 or an empty string or list. A
        // present null reaches take and fails.
        if (!ok_ || !p) return;
        take(p, out, read);
    }

    // required: absent or null fails.
    template <class T, class Reader>
    void required(std::string_view key, T& out, Reader read) {
        const json* p = next(key);
        // An absent field reaches take as nullptr and fails there.
        if (!ok_) return;
        take(p, out, read);
    }

    void fail() { ok_ = false; }

private:
    // A present, non-null value the reader must turn into a value; anything else fails.
    template <class T, class Reader>
    void take(const json* p, T& out, Reader read) {
        if (!p || p->is_null()) {
            ok_ = false;
            return;
        }
        std::optional<T> v;
        // The reader must both succeed and produce a value. A reader that accepts null with an
        // empty result still fails here.
        if (!read(p, v) || !v) {
            ok_ = false;
            return;
        }
        out = std::move(*v);
    }

    const json& v_;
    bool array_ = false;
    bool ok_ = true;
    std::size_t index_ = 0;
};

template <class T, class F>
auto record_reader(F one) {
    return [one](const json* p, std::optional<T>& out) { return read_nested(p, out, one); };
}

template <class T, class F>
auto list_reader(F one) {
    return [one](const json* p, std::optional<std::vector<T>>& out) { return read_nested_list(p, out, one); };
}

template <class T>
std::optional<T> done(Fields& f, T&& rec) {
    if (!f.ok()) return std::nullopt;
    return std::move(rec);
}

// A map from text to text whose every value is a JSON string.
bool read_settings(const json* p, std::optional<SettingsMap>& out) {
    // Null or absent succeeds with no value. Any non-string member value rejects the whole map.
    if (!p || p->is_null()) return true;
    if (!p->is_object()) return false;
    SettingsMap m;
    for (auto it = p->begin(); it != p->end(); ++it) {
        if (!it.value().is_string()) return false;
        m.emplace(it.key(), it.value().get_ref<const std::string&>());
    }
    out = std::move(m);
    return true;
}

bool read_routes(const json* p, std::optional<RouteMap>& out) {
    if (!p || p->is_null()) return true;
    if (!p->is_object()) return false;
    RouteMap m;
    for (auto it = p->begin(); it != p->end(); ++it) {
        std::optional<SettingsMap> inner;
        // A null inner map is rejected here because read_settings would accept it and leave inner
        // empty, which the next line dereferences.
        if (it.value().is_null() || !read_settings(&it.value(), inner)) return false;
        m.emplace(it.key(), std::move(*inner));
    }
    out = std::move(m);
    return true;
}

bool read_summary_figure(const json* p, std::optional<double>& out) {
    // An empty outer result fails the field. An inner nullopt, such as from "NaN", succeeds and
    // leaves the figure absent.
    auto r = deserialize_nan_as_none(p);
    if (!r) return false;
    out = *r;
    return true;
}

}  // namespace

std::optional<std::optional<double>> deserialize_nan_as_none(const nlohmann::json* v) {
    using R = std::optional<std::optional<double>>;
    if (!v || v->is_null()) return R(std::in_place, std::nullopt);
    if (v->is_number()) {
        // Integers are converted to double as well.
        double d = v->get<double>();
        if (std::isnan(d)) return R(std::in_place, std::nullopt);
        return R(std::in_place, d);
    }
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        if (s == "NaN" || s == "nan") return R(std::in_place, std::nullopt);
        // from_chars: locale-independent, and no leading blanks or hex as strtod would take. It
        // knows no "+" sign, which a decimal number may carry ("+1.5").
        std::string_view t = s;
        // One '+' is dropped only before a digit or dot: "+1.5" becomes "1.5". "++1" and "+-1"
        // keep their signs and then fail, and a lone "+" is left to fail as well.
        if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
        double d = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // The whole text must be consumed, so "1.5x" or " 1" fails.
        if (t.empty() || end != t.data() + t.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) {
            // Well-formed but past the double range: the nearest value (infinity, or zero) as
            // every decimal reader gives it, not a failure.
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
            std::string z(t);
            // The C locale is created once and keeps '.' as the decimal point whatever the process
            // locale is. For example, "1e999" gives infinity. If newlocale failed, plain strtod is
            // used.
            d = c_locale ? strtod_l(z.c_str(), nullptr, c_locale) : std::strtod(z.c_str(), nullptr);
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
        // from_chars also parses NaN spellings other than the two checked above (such as "NAN");
        // these also become absent. Infinity spellings come through as values.
        if (std::isnan(d)) return R(std::in_place, std::nullopt);
        return R(std::in_place, d);
    }
    // Booleans, arrays and objects fail.
    return std::nullopt;
}

std::optional<DxTradeAccount> read_dxtrade_account(const json& v) {
    Fields f(v, 6);
    DxTradeAccount a;
    {
        // id bypasses the field helpers: it must be present but may be null, and it is kept as
        // sent.
        const json* id = f.next("id");
        if (!id) f.fail();
        else a.id = JsonValue(*id);
    }
    f.optional("accountCode", a.account_code, read_text);
    f.optional("paperMoney", a.paper_money, read_bool);
    f.optional("cashType", a.cash_type, read_text);
    f.optional("tradeAssetTypes", a.trade_asset_types, read_text_list);
    f.optional("currency", a.currency, read_text);
    return done(f, std::move(a));
}

std::optional<AccountsBody> read_accounts_body(const json& v) {
    Fields f(v, 2);
    AccountsBody b;
    // currentAccount may be absent or null. availableAccounts defaults to an empty list when
    // absent but fails on null.
    f.optional("currentAccount", b.current_account, record_reader<DxTradeAccount>(read_dxtrade_account));
    f.defaulted("availableAccounts", b.available_accounts, list_reader<DxTradeAccount>(read_dxtrade_account));
    return done(f, std::move(b));
}

std::optional<AccountMetricsBody> read_account_metrics_body(const json& v) {
    Fields f(v, 1);
    AccountMetricsBody b;
    f.optional("allMetrics", b.all_metrics, record_reader<AccountMetrics>(read_account_metrics));
    return done(f, std::move(b));
}

std::optional<QuoteWire> read_quote_wire(const json& v) {
    Fields f(v, 5);
    QuoteWire q;
    f.optional("symbol", q.symbol, read_text);
    f.optional("bid", q.bid, read_float);
    f.optional("ask", q.ask, read_float);
    f.optional("markPrice", q.mark_price, read_float);
    f.optional("date", q.date, read_int64);
    return done(f, std::move(q));
}

std::optional<TradeWire> read_trade_wire(const json& v) {
    Fields f(v, 6);
    TradeWire t;
    f.optional("symbol", t.symbol, read_text);
    f.optional("last", t.last, read_float);
    f.optional("volume", t.volume, read_int64);
    f.optional("quantity", t.quantity, read_int64);
    f.optional("time", t.time, read_int64);
    f.optional("lastDirection", t.last_direction, read_int64);
    return done(f, std::move(t));
}

std::optional<SummaryWire> read_summary_wire(const json& v) {
    Fields f(v, 8);
    SummaryWire s;
    f.optional("symbol", s.symbol, read_text);
    // The day figures use the lenient reader, so numeric text and "NaN" are accepted. openInterest
    // and quantity stay strict integers.
    f.optional("dayHigh", s.day_high, read_summary_figure);
    f.optional("dayLow", s.day_low, read_summary_figure);
    f.optional("dayOpen", s.day_open, read_summary_figure);
    f.optional("dayClosePrice", s.day_close_price, read_summary_figure);
    f.optional("prevDayClose", s.prev_day_close, read_summary_figure);
    f.optional("openInterest", s.open_interest, read_int64);
    f.optional("quantity", s.quantity, read_int64);
    return done(f, std::move(s));
}

std::optional<ShortLocateDestinationsBody> read_short_locate_destinations_body(const json& v) {
    Fields f(v, 1);
    ShortLocateDestinationsBody b;
    f.defaulted("destinationCodes", b.destination_codes, read_text_list);
    return done(f, std::move(b));
}

std::optional<ShortLocateUpdateBody> read_short_locate_update_body(const json& v) {
    Fields f(v, 15);
    ShortLocateUpdateBody b;
    f.optional("id", b.id, read_text);
    f.optional("requestId", b.request_id, read_text);
    f.optional("symbol", b.symbol, read_text);
    f.optional("requestedQuantity", b.requested_quantity, read_int64);
    f.optional("quantity", b.quantity, read_int64);
    f.optional("destination", b.destination, read_text);
    f.optional("status", b.status, read_text);
    f.optional("availableQuantity", b.available_quantity, read_int64);
    f.optional("rate", b.rate, read_float);
    f.optional("ratePerShare", b.rate_per_share, read_float);
    f.optional("totalCost", b.total_cost, read_float);
    f.optional("expiresAt", b.expires_at, read_text);
    f.optional("expirationTime", b.expiration_time, read_int64);
    f.optional("createdTime", b.created_time, read_int64);
    f.optional("message", b.message, read_text);
    return done(f, std::move(b));
}

std::optional<ShortLocateOrderWire> read_short_locate_order_wire(const json& v) {
    Fields f(v, 15);
    ShortLocateOrderWire o;
    // orderId is the only required field. The rest fall back to zero or empty when absent, but a
    // null fails. rejectReason alone accepts null.
    f.required("orderId", o.order_id, read_int64);
    f.defaulted("accountId", o.account_id, read_text);
    f.defaulted("accountCode", o.account_code, read_text);
    f.defaulted("createdTime", o.created_time, read_int64);
    f.defaulted("state", o.state, read_text);
    f.defaulted("symbol", o.symbol, read_text);
    f.defaulted("requestedQuantity", o.requested_quantity, read_int64);
    f.defaulted("offerQuantity", o.offer_quantity, read_int64);
    f.defaulted("filledQuantity", o.filled_quantity, read_int64);
    f.defaulted("offerPrice", o.offer_price, read_float);
    f.defaulted("fillPrice", o.fill_price, read_float);
    f.defaulted("totalPrice", o.total_price, read_float);
    f.defaulted("provider", o.provider, read_text);
    f.defaulted("expiresIn", o.expires_in, read_int64);
    f.optional("rejectReason", o.reject_reason, read_text);
    return done(f, std::move(o));
}

std::optional<DefaultRoutesBody> read_default_routes_body(const json& v) {
    Fields f(v, 1);
    DefaultRoutesBody b;
    // Absent or null fails in take before read_routes runs, so a decoded body always carries a
    // map, possibly empty.
    f.required("defaultRoutes", b.default_routes, read_routes);
    return done(f, std::move(b));
}

std::optional<UserSettingsBody> read_user_settings_body(const json& v) {
    Fields f(v, 1);
    UserSettingsBody b;
    f.required("settings", b.settings, read_settings);
    return done(f, std::move(b));
}

namespace {

// These nested readers are used only through record_reader and list_reader in the ladder and
// time-and-sale readers below.
std::optional<LadderSymbolWire> read_ladder_symbol(const json& v) {
    Fields f(v, 2);
    LadderSymbolWire s;
    f.required("symbol", s.symbol, read_text);
    f.required("modelFilter", s.model_filter, read_text);
    return done(f, std::move(s));
}

std::optional<LadderExchangeWire> read_ladder_exchange(const json& v) {
    Fields f(v, 2);
    LadderExchangeWire e;
    f.required("exchangeCode", e.exchange_code, read_text);
    // A missing size reads as 0; exchangeCode must be present.
    f.defaulted("size", e.size, read_int64);
    return done(f, std::move(e));
}

std::optional<LadderLevelWire> read_ladder_level(const json& v) {
    Fields f(v, 3);
    LadderLevelWire l;
    f.required("price", l.price, read_float);
    f.required("size", l.size, read_int64);
    // Each level may list per-exchange sizes; absent gives an empty list, null fails.
    f.defaulted("marketMakerTOs", l.market_maker_t_os, list_reader<LadderExchangeWire>(read_ladder_exchange));
    return done(f, std::move(l));
}

std::optional<TimeAndSaleEntryWire> read_time_and_sale_entry(const json& v) {
    Fields f(v, 5);
    TimeAndSaleEntryWire e;
    // time, price and size are required; exchange and sale type may be absent or null. size here
    // is read as a float, unlike a ladder level's integer size.
    f.required("time", e.time, read_int64);
    f.optional("exchangeCode", e.exchange_code, read_text);
    f.required("price", e.price, read_float);
    f.required("size", e.size, read_float);
    f.optional("type", e.sale_type, read_text);
    return done(f, std::move(e));
}

}  // namespace

std::optional<LadderBookWire> read_ladder_book_wire(const json& v) {
    Fields f(v, 3);
    LadderBookWire b;
    // The book's symbol record is required and decoded strictly. A missing side becomes an empty
    // list, but a null side fails the book.
    f.required("orderBookSymbol", b.order_book_symbol, record_reader<LadderSymbolWire>(read_ladder_symbol));
    f.defaulted("bids", b.bids, list_reader<LadderLevelWire>(read_ladder_level));
    f.defaulted("asks", b.asks, list_reader<LadderLevelWire>(read_ladder_level));
    return done(f, std::move(b));
}

std::optional<TimeAndSaleSymbolWire> read_time_and_sale_symbol_wire(const json& v) {
    Fields f(v, 2);
    TimeAndSaleSymbolWire s;
    f.required("symbol", s.symbol, read_text);
    // A missing list gives an empty one; a single bad entry fails the whole symbol record.
    f.defaulted("list", s.list, list_reader<TimeAndSaleEntryWire>(read_time_and_sale_entry));
    return done(f, std::move(s));
}

}  // namespace kelvix::dxtrade
