/*
 * Turns one platform envelope (a type string, an account id and a JSON body) into one of the typed
 * messages, or into `Unknown` carrying the type and raw body when the type is not handled or its
 * body does not read. `decode` picks a reader by type and returns nullopt on any failure;
 * `into_message` turns that, or a caught exception, into `Unknown`. Each order of an ORDERS
 * message goes through `fill_in_order`, which derives missing fields from others. `stats_key`
 * names a message for counting, and `into_normalized` maps a platform account to the model's
 * `Account`.
 */
#include "core/dxtrade/message.h"

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/dxtrade/short_locate.h"
#include "core/text/json_util.h"
#include "core/model/records_json.h"
#include "core/text/time_util.h"

namespace kelvix::dxtrade {

namespace {

using json = nlohmann::json;

// A member as text: its string when it is one, else the empty text.
std::string member_text(const json& obj, std::string_view key) {
    const json* m = json_member(obj, key);
    return m && m->is_string() ? m->get_ref<const std::string&>() : std::string();
}

// Keeps only TRADE_LOG entries whose `parametersTO` reports status REJECTED. A body that is no
// array gives an empty list, which `decode` turns into `Unknown`.
std::vector<OrderRejection> scan_rejections(const json& body) {
    std::vector<OrderRejection> out;
    if (!body.is_array()) return out;
    for (const json& e : body) {
        if (member_text(e, "messageCategory") != "TRADE_LOG") continue;
        const json* params = json_member(e, "parametersTO");
        if (!params) continue;
        if (member_text(*params, "orderStatus") != "REJECTED") continue;
        OrderRejection r;
        r.reason = member_text(*params, "rejectReason");
        r.symbol = member_text(*params, "symbol");
        const json* key = json_member(*params, "orderKey");
        // `orderKey` wins when it is a string; otherwise `orderCode`, or empty text when that is
        // no string either.
        r.order_code = key && key->is_string() ? key->get_ref<const std::string&>() : member_text(*params, "orderCode");
        // A rejection without a reason is neither logged nor returned, even when it has a symbol
        // or code.
        if (r.reason.empty()) continue;
        // Server text: escaped so a reason cannot move the cursor or forge a second line.
        debug::write_stderr(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", debug::escape_control(r.symbol),
                                        debug::escape_control(r.reason)));
        out.push_back(std::move(r));
    }
    return out;
}

// Rows without a symbol are dropped; `fill` copies the figures that the message kind carries.
template <class Wire, class Fill>
std::vector<PriceQuote> quotes_from(std::vector<Wire>& list, Fill fill) {
    std::vector<PriceQuote> out;
    // The reserve is an upper bound, since rows without a symbol are skipped.
    out.reserve(list.size());
    for (auto& w : list) {
        if (!w.symbol) continue;
        PriceQuote q;
        // The list is taken by non-const reference and each symbol is moved out, so the wire rows
        // are left without their symbols afterwards.
        q.symbol = std::move(*w.symbol);
        fill(w, q);
        out.push_back(std::move(q));
    }
    return out;
}

std::vector<PriceQuote> quotes_of(std::vector<QuoteWire>& list) {
    return quotes_from(list, [](const QuoteWire& w, PriceQuote& q) {
        q.bid = w.bid;
        q.ask = w.ask;
        // A quote's mark price is what lands in `last`; trades fill `last` from the trade price
        // instead.
        q.last = w.mark_price;
        q.timestamp = w.date;
    });
}

std::vector<PriceQuote> quotes_of(std::vector<TradeWire>& list) {
    return quotes_from(list, [](const TradeWire& w, PriceQuote& q) {
        q.last = w.last;
        q.timestamp = w.time;
        q.volume = w.volume;
    });
}

// Only the rows that can fail; the caller turns nullopt into Unknown.
std::optional<DxTradeMessage> decode(const std::string& type, const json& account_id, const json& body) {
    if (type == "ACCOUNTS") {
        if (auto b = read_accounts_body(body)) return msg::Accounts{std::move(*b)};
        return std::nullopt;
    }
    if (type == "ACCOUNT_SWITCHED") {
        // The platform sends account ids as numbers in places; read this one like the others.
        std::optional<std::string> id;
        const json* m = json_member(body, "accountId");
        if (m) read_string_or_number(m, id);
        // A missing or unreadable id gives empty text rather than a failure, so this type never
        // falls back to `Unknown`.
        return msg::AccountSwitched{id.value_or("")};
    }
    if (type == "ACCOUNT_METRICS") {
        auto b = read_account_metrics_body(body);
        // Metrics that parse but lack `all_metrics` still become `Unknown`.
        if (!b || !b->all_metrics) return std::nullopt;
        return msg::AccountMetrics{value_to_string(account_id), std::move(*b->all_metrics)};
    }
    if (type == "ORDERS") {
        auto orders = read_orders(body);
        if (!orders) return std::nullopt;
        // A null account id gives empty text, which `fill_in_order` then does not copy into the
        // orders.
        std::string acc = value_to_string(account_id);
        for (auto& o : *orders) fill_in_order(o, acc);
        return msg::Orders{std::move(acc), std::move(*orders)};
    }
    if (type == "POSITIONS") {
        auto positions = read_positions(body);
        if (!positions) return std::nullopt;
        return msg::Positions{value_to_string(account_id), std::move(*positions)};
    }
    if (type == "QUOTE") {
        auto l = read_list_of<QuoteWire>(body, read_quote_wire);
        if (!l) return std::nullopt;
        return msg::Quotes{quotes_of(*l)};
    }
    if (type == "TRADE") {
        auto l = read_list_of<TradeWire>(body, read_trade_wire);
        if (!l) return std::nullopt;
        return msg::Trades{quotes_of(*l)};
    }
    if (type == "SUMMARY") {
        // Summaries carry nothing; the body is read only to check that it decodes, so an
        // unreadable one becomes `Unknown`.
        if (!read_list_of<SummaryWire>(body, read_summary_wire)) return std::nullopt;
        return msg::Summaries{};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto b = read_short_locate_destinations_body(body);
        if (!b) return std::nullopt;
        return msg::ShortLocateDestinations{std::move(b->destination_codes)};
    }
    if (type == "SHORT_LOCATE_ORDER") {
        auto l = read_list_of<ShortLocateOrderWire>(body, read_short_locate_order_wire);
        if (!l) return std::nullopt;
        msg::ShortLocateOrders m;
        m.requests.reserve(l->size());
        for (const auto& o : *l) m.requests.push_back(locate_request_from_order(o));
        return m;
    }
    // These four types share one body reader, and the conversion after it can still reject the
    // body.
    if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
        type == "SHORT_LOCATE_REQUEST") {
        auto b = read_short_locate_update_body(body);
        if (!b) return std::nullopt;
        auto r = locate_request_from_update(*b);
        if (!r) return std::nullopt;
        return msg::ShortLocateUpdate{std::move(*r)};
    }
    if (type == "INSTRUMENTS") {
        auto l = read_instruments(body);
        if (!l) return std::nullopt;
        return msg::Instruments{std::move(*l)};
    }
    if (type == "QAVN_DEFAULT_BROKERAGE_ROUTING") {
        auto b = read_default_routes_body(body);
        if (!b) return std::nullopt;
        return msg::DefaultRoutes{std::move(b->default_routes)};
    }
    if (type == "USER_SETTINGS") {
        auto b = read_user_settings_body(body);
        if (!b) return std::nullopt;
        return msg::UserSettings{std::move(b->settings)};
    }
    if (type == "LADDER") {
        auto l = read_list_of<LadderBookWire>(body, read_ladder_book_wire);
        if (!l) return std::nullopt;
        return msg::Ladder{std::move(*l)};
    }
    if (type == "TIME_AND_SALE") {
        auto l = read_list_of<TimeAndSaleSymbolWire>(body, read_time_and_sale_symbol_wire);
        if (!l) return std::nullopt;
        return msg::TimeAndSale{std::move(*l)};
    }
    if (type == "MESSAGE") {
        auto r = scan_rejections(body);
        // A MESSAGE body with no usable rejection becomes `Unknown` with its body kept.
        if (r.empty()) return std::nullopt;
        return msg::OrderRejectReasons{std::move(r)};
    }
    // Any type not matched above.
    return std::nullopt;
}

}  // namespace

void fill_in_order(Order& o, const std::string& envelope_account) {
    // The envelope's account fills in only when the order has none of its own.
    if (!o.account && !envelope_account.empty()) o.account = envelope_account;
    if (!o.instrument && o.instruments) {
        const json& ins = o.instruments->get();
        // Objects keep their members in ascending name order, so the first is the smallest.
        if (ins.is_object() && !ins.empty()) o.instrument = ins.begin().key();
    }
    // The side comes from the quantity's sign: -5 gives SELL, while 0 or any positive quantity
    // gives BUY.
    if (!o.side && o.quantity) o.side = *o.quantity < 0 ? "SELL" : "BUY";
    // When `time_in_force` is absent too, `tif` stays empty.
    if (!o.tif) o.tif = o.time_in_force;
    // `created_time` is taken as epoch milliseconds and written out as an ISO time.
    if (!o.issue_time && o.created_time) o.issue_time = epoch_ms_to_iso(*o.created_time);
    if (!o.transaction_time) {
        // The last fill time is preferred over the modified time; with neither, the transaction
        // time stays unset.
        if (o.last_fill_time) o.transaction_time = epoch_ms_to_iso(*o.last_fill_time);
        else if (o.modified_time) o.transaction_time = epoch_ms_to_iso(*o.modified_time);
    }
}

std::string value_to_string(const nlohmann::json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get_ref<const std::string&>();
    // Anything else, such as a number or an object, becomes its JSON text as `dump_json` writes
    // it, so numeric account ids read as text.
    return dump_json(v);
}

DxTradeMessage WsEnvelope::into_message() && {
    std::optional<DxTradeMessage> m;
    try {
        // `decode` only reads the members, so `type` and `body` are still whole for the fallback
        // below.
        m = decode(type, account_id, body);
    } catch (...) {
        // The readers do not throw on a parsed tree; an allocation failure must still not escape.
        m.reset();
    }
    if (m) return std::move(*m);
    // The envelope is consumed here: its type and body move into `Unknown`, so it must not be used
    // after this call.
    return msg::Unknown{std::move(type), JsonValue(std::move(body))};
}

std::string stats_key(const DxTradeMessage& m) {
    // Entries must follow the variant's alternatives in order. The `static_assert` below checks
    // only their count, so a reordered variant would mislabel messages.
    static constexpr const char* names[] = {"Accounts",
                                            "AccountSwitched",
                                            "AccountMetrics",
                                            "Orders",
                                            "Positions",
                                            "Instruments",
                                            "Quotes",
                                            "Trades",
                                            "Summaries",
                                            "ShortLocateDestinations",
                                            "ShortLocateUpdate",
                                            "ShortLocateOrders",
                                            "DefaultRoutes",
                                            "UserSettings",
                                            "Ladder",
                                            "TimeAndSale",
                                            "OrderRejectReasons",
                                            "Unknown"};
    static_assert(std::size(names) == std::variant_size_v<DxTradeMessage>);
    // An unknown message is counted under its own type string, keeping each unhandled type apart.
    if (const auto* u = std::get_if<msg::Unknown>(&m)) return u->msg_type;
    return names[m.index()];
}

Account into_normalized(DxTradeAccount a) {
    Account out;
    // The id goes through `value_to_string`, so a numeric id becomes its text and a null id
    // becomes empty.
    out.id = value_to_string(a.id.get());
    out.account_code = std::move(a.account_code);
    out.cash_type = std::move(a.cash_type);
    out.trade_asset_types = std::move(a.trade_asset_types);
    out.currency = std::move(a.currency);
    out.paper_money = a.paper_money;
    return out;
}

}  // namespace kelvix::dxtrade
