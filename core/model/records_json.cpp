/*
 * Turns parsed JSON trees into the shared records and writes orders back out as order-log JSON.
 * Each record reader starts from a default record and runs one field reader per key in an &&
 * chain, so the first field of a wrong type stops the chain and the record comes back as nullopt.
 * List readers pass each element through read_list_of, so one bad element fails the whole list.
 * read_instrument_text adds a check for repeated top-level keys while parsing, then reads the
 * tree. The writer first works out an upper bound for the row with order_log_json_room; Room then
 * copies keys and values into that space with no further size checks, and the string is cut to
 * what was written.
 */
#include "core/model/records_json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text/json_util.h"

namespace kelvix {

using nlohmann::json;

// Returns a pointer into `obj`, valid only while that tree lives unchanged; a non-object such as
// an array or a number gives nullptr just as a missing key does, and the readers treat that as
// absent.
const json* json_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

namespace {
// For every reader that calls this, absent and JSON null mean the same thing: the field is left
// empty and the read succeeds.
bool absent(const json* v) { return v == nullptr || v->is_null(); }
}  // namespace

// `out` is reset first, so an absent, null or failed read never leaves an earlier value in it;
// each reader below does the same.
bool read_text(const json* v, std::optional<std::string>& out) {
    out.reset();
    if (absent(v)) return true;
    if (!v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

// Only JSON true and false count; 0, 1 and the text "true" fail the field.
bool read_bool(const json* v, std::optional<bool>& out) {
    out.reset();
    if (absent(v)) return true;
    if (!v->is_boolean()) return false;
    out = v->get_ref<const bool&>();
    return true;
}

// The unsigned test comes first because the library also reports a non-negative integer as
// is_number_integer. 9223372036854775808 is stored as unsigned and is above INT64_MAX, so it fails
// here instead of wrapping to a negative value.
bool read_int64(const json* v, std::optional<int64_t>& out) {
    out.reset();
    if (absent(v)) return true;
    if (v->is_number_unsigned()) {
        uint64_t u = v->get_ref<const uint64_t&>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    if (v->is_number_integer()) {
        out = v->get_ref<const int64_t&>();
        return true;
    }
    return false;
}

// Reads through read_int64 and then narrows: 2147483647 passes, while 2147483648 and -2147483649
// fail. A float such as 3.0 has already failed in read_int64.
bool read_int32(const json* v, std::optional<int32_t>& out) {
    out.reset();
    std::optional<int64_t> w;
    if (!read_int64(v, w)) return false;
    if (!w) return true;
    if (*w < std::numeric_limits<int32_t>::min() || *w > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(*w);
    return true;
}

// A negative integer such as -1 fails instead of wrapping; an unsigned value up to 2^64-1 passes
// unchanged.
bool read_uint64(const json* v, std::optional<uint64_t>& out) {
    out.reset();
    if (absent(v)) return true;
    if (v->is_number_unsigned()) {
        out = v->get_ref<const uint64_t&>();
        return true;
    }
    if (v->is_number_integer()) {
        int64_t i = v->get_ref<const int64_t&>();
        if (i < 0) return false;
        out = static_cast<uint64_t>(i);
        return true;
    }
    return false;
}

// Integers are accepted too and converted, so 12 gives 12.0; an integer above 2^53 can lose its
// lowest digits in that conversion.
bool read_float(const json* v, std::optional<double>& out) {
    out.reset();
    if (absent(v)) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
}

// Because this never returns false, an identifier can never fail its record. An id read from 42
// becomes the text "42".
bool read_string_or_number(const json* v, std::optional<std::string>& out) {
    out.reset();
    if (absent(v)) return true;
    if (v->is_string()) out = v->get_ref<const std::string&>();
    else out = dump_json(*v);  // numbers through json_number, true -> "true", arrays/objects compact
    return true;
}

// Does not use absent(): anything that is not a number, null included, leaves the figure empty.
// The read always succeeds, so a figure of the wrong type never stops the && chain in read_order
// or read_order_leg.
bool read_nan_as_none(const json* v, std::optional<double>& out) {
    out.reset();
    if (v != nullptr && v->is_number()) out = v->get<double>();
    return true;
}

// Keeps the whole subtree as given, of any type, for fields whose shape is not checked.
bool read_json_value(const json* v, std::optional<JsonValue>& out) {
    out.reset();
    if (absent(v)) return true;
    out.emplace(*v);
    return true;
}

// One value that is not text fails the whole map, and `out` stays empty; nothing partial is kept.
bool read_text_map(const json* v, std::optional<std::unordered_map<std::string, std::string>>& out) {
    out.reset();
    if (absent(v)) return true;
    if (!v->is_object()) return false;
    std::unordered_map<std::string, std::string> m;
    m.reserve(v->size());
    for (const auto& [k, e] : v->items()) {
        if (!e.is_string()) return false;
        m.emplace(k, e.get_ref<const std::string&>());
    }
    out = std::move(m);
    return true;
}

// Same rule as the map: ["a", 1] fails as a whole and leaves `out` empty.
bool read_text_list(const json* v, std::optional<std::vector<std::string>>& out) {
    out.reset();
    if (absent(v)) return true;
    if (!v->is_array()) return false;
    std::vector<std::string> l;
    l.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return false;
        l.push_back(e.get_ref<const std::string&>());
    }
    out = std::move(l);
    return true;
}

// The two texts must be strings or absent, while the six figures never fail, so {"price":"NaN"}
// gives a leg with an empty price.
std::optional<OrderLeg> read_order_leg(const json& v) {
    if (!v.is_object()) return std::nullopt;
    OrderLeg l;
    auto m = [&](std::string_view k) { return json_member(v, k); };
    bool ok = read_text(m("instrument"), l.instrument) && read_text(m("positionEffect"), l.position_effect) &&
              read_nan_as_none(m("price"), l.price) && read_nan_as_none(m("legRatio"), l.leg_ratio) &&
              read_nan_as_none(m("quantity"), l.quantity) && read_nan_as_none(m("filledQuantity"), l.filled_quantity) &&
              read_nan_as_none(m("remainingQuantity"), l.remaining_quantity) &&
              read_nan_as_none(m("averagePrice"), l.average_price);
    if (!ok) return std::nullopt;
    return l;
}

// Fields are read in the chain's order; the first one of a wrong type leaves the later ones unread
// and drops the half-filled order. `legs` goes through read_nested_list, so a leg that is not an
// object, or a `legs` value that is not an array, fails the whole order.
std::optional<Order> read_order(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Order o;
    auto m = [&](std::string_view k) { return json_member(v, k); };
    bool ok = read_text(m("account"), o.account) && read_string_or_number(m("orderId"), o.order_id) &&
              read_text(m("orderCode"), o.order_code) && read_int64(m("version"), o.version) &&
              read_text(m("clientOrderId"), o.client_order_id) && read_text(m("actionCode"), o.action_code) &&
              read_int64(m("legCount"), o.leg_count) && read_text(m("type"), o.order_type) &&
              read_text(m("instrument"), o.instrument) && read_text(m("status"), o.status) &&
              read_bool(m("finalStatus"), o.final_status) && read_text(m("side"), o.side) &&
              read_text(m("tif"), o.tif) && read_nested_list<OrderLeg>(m("legs"), o.legs, read_order_leg) &&
              read_text(m("issueTime"), o.issue_time) && read_text(m("transactionTime"), o.transaction_time) &&
              read_string_or_number(m("orderChainId"), o.order_chain_id) &&
              read_nan_as_none(m("quantity"), o.quantity) && read_nan_as_none(m("limitPrice"), o.limit_price) &&
              read_nan_as_none(m("averagePrice"), o.average_price) &&
              read_nan_as_none(m("filledQuantity"), o.filled_quantity) &&
              read_nan_as_none(m("remainingQuantity"), o.remaining_quantity) &&
              read_text(m("rejectReason"), o.reject_reason) && read_text(m("timeInForce"), o.time_in_force) &&
              read_json_value(m("instruments"), o.instruments) && read_int64(m("createdTime"), o.created_time) &&
              read_int64(m("modifiedTime"), o.modified_time) && read_int64(m("lastFillTime"), o.last_fill_time);
    if (!ok) return std::nullopt;
    return o;
}

// A non-array, or one order that fails, gives nullopt for the whole list.
std::optional<std::vector<Order>> read_orders(const json& v) { return read_list_of<Order>(v, read_order); }

// instrumentId accepts a number or a text, as an order id does; positionCode must be text.
std::optional<PositionKey> read_position_key(const json& v) {
    if (!v.is_object()) return std::nullopt;
    PositionKey k;
    if (!read_string_or_number(json_member(v, "instrumentId"), k.instrument_id) ||
        !read_text(json_member(v, "positionCode"), k.position_code))
        return std::nullopt;
    return k;
}

// A positionKey that read_position_key refuses fails the position; null or absence leaves it
// empty. Figures here go through read_float, unlike an order's, so a text such as "NaN" in
// quantity fails the position.
std::optional<Position> read_position(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Position p;
    auto m = [&](std::string_view k) { return json_member(v, k); };
    bool ok = read_text(m("uid"), p.uid) && read_text(m("accountId"), p.account_id) &&
              read_nested(m("positionKey"), p.position_key, read_position_key) &&
              read_float(m("quantity"), p.quantity) && read_float(m("cost"), p.cost) &&
              read_float(m("costBasis"), p.cost_basis) && read_float(m("openCost"), p.open_cost) &&
              read_float(m("marginRate"), p.margin_rate) && read_int64(m("time"), p.time) &&
              read_int64(m("modifiedTime"), p.modified_time) && read_text(m("userLogin"), p.user_login) &&
              read_json_value(m("takeProfit"), p.take_profit) && read_json_value(m("stopLoss"), p.stop_loss) &&
              read_text(m("symbol"), p.symbol);
    if (!ok) return std::nullopt;
    return p;
}

std::optional<std::vector<Position>> read_positions(const json& v) { return read_list_of<Position>(v, read_position); }

namespace {
// Must list every top-level key that read_instrument reads (17 in all). A key left out here could
// repeat without read_instrument_text noticing, and keys not listed may repeat freely.
constexpr std::string_view kInstrumentKeys[] = {"id",
                                                "symbol",
                                                "description",
                                                "type",
                                                "subtype",
                                                "currency",
                                                "currencyPrecision",
                                                "precision",
                                                "pipsSize",
                                                "quantityIncrement",
                                                "quantityPrecision",
                                                "priceIncrement",
                                                "lotSize",
                                                "multiplier",
                                                "open",
                                                "tradingHours",
                                                "additionalFields"};
}  // namespace

// The int32 fields reject fractions and values outside int32 range; additionalFields must be an
// object whose values are all texts.
std::optional<Instrument> read_instrument(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Instrument i;
    auto m = [&](std::string_view k) { return json_member(v, k); };
    bool ok = read_string_or_number(m("id"), i.id) && read_text(m("symbol"), i.symbol) &&
              read_text(m("description"), i.description) && read_text(m("type"), i.instrument_type) &&
              read_text(m("subtype"), i.subtype) && read_text(m("currency"), i.currency) &&
              read_int32(m("currencyPrecision"), i.currency_precision) && read_int32(m("precision"), i.precision) &&
              read_float(m("pipsSize"), i.pips_size) && read_float(m("quantityIncrement"), i.quantity_increment) &&
              read_int32(m("quantityPrecision"), i.quantity_precision) &&
              read_float(m("priceIncrement"), i.price_increment) && read_float(m("lotSize"), i.lot_size) &&
              read_float(m("multiplier"), i.multiplier) && read_bool(m("open"), i.open) &&
              read_text(m("tradingHours"), i.trading_hours) &&
              read_text_map(m("additionalFields"), i.additional_fields);
    if (!ok) return std::nullopt;
    return i;
}

std::optional<std::vector<Instrument>> read_instruments(const json& v) {
    return read_list_of<Instrument>(v, read_instrument);
}

// Every metric is a plain float, so one text or boolean value fails the whole record.
std::optional<AccountMetrics> read_account_metrics(const json& v) {
    if (!v.is_object()) return std::nullopt;
    AccountMetrics a;
    auto m = [&](std::string_view k) { return json_member(v, k); };
    bool ok = read_float(m("availableFunds"), a.available_funds) && read_float(m("openPl"), a.open_pl) &&
              read_float(m("equity"), a.equity) && read_float(m("initialMargin"), a.initial_margin) &&
              read_float(m("maintenanceMargin"), a.maintenance_margin) &&
              read_float(m("netLiquidation"), a.net_liquidation) &&
              read_float(m("cashWithoutLoan"), a.cash_without_loan) &&
              read_float(m("stockBuyingPower"), a.stock_buying_power) &&
              read_float(m("settledFunds"), a.settled_funds) && read_float(m("dayClosedPl"), a.day_closed_pl) &&
              read_float(m("dayNetPl"), a.day_net_pl) && read_float(m("dayOpenPl"), a.day_open_pl);
    if (!ok) return std::nullopt;
    return a;
}

std::optional<Instrument> read_instrument_text(std::string_view text) {
    // The tree keeps only the last of two equal keys, so repeats of the record's own keys are
    // caught while parsing: only at the top level, where the record's fields live.
    std::set<std::string, std::less<>> seen;
    bool repeated = false;
    // The callback sees each key as it is parsed, before the tree drops the earlier copy.
    // {"symbol":"A","symbol":"B"} is refused, while the same repeat inside additionalFields is
    // not. Returning true keeps every value in the tree.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& k = parsed.get_ref<const std::string&>();
            // A linear scan over the known keys. Only known keys enter `seen`, so unknown keys may
            // appear any number of times.
            for (auto known : kInstrumentKeys) {
                if (k == known) {
                    if (!seen.insert(k).second) repeated = true;
                    break;
                }
            }
        }
        return true;
    };
    json tree;
    try {
        // With exceptions turned off, malformed text gives a discarded value rather than a throw;
        // the catch turns anything still thrown into the same nullopt.
        tree = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    } catch (...) {
        return std::nullopt;
    }
    // A top-level value that parses but is not an object gets past this test and is then refused
    // by read_instrument.
    if (tree.is_discarded() || repeated) return std::nullopt;
    return read_instrument(tree);
}

namespace {
void put_null(std::string& out) { out.append("null", 4); }
}  // namespace

// The value goes out as a JSON string even when it was read from a number, so an id read from 42
// is written as "42".
void write_string_or_number(std::string& out, const std::optional<std::string>& v) {
    if (!v) put_null(out);
    else append_json_string(out, *v);
}

void write_nan_as_none(std::string& out, const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) put_null(out);
    else append_json_number(out, *v);
}

namespace {
// The order log writes a row's JSON for every order it is given: room for the longest text the
// order can give is made first, and every piece then goes in without a check of the room left.
struct Room {
    // A cursor into space reserved beforehand. Each member moves it past what it wrote, and none
    // checks an end, so every write depends on order_log_json_room.
    char* p;
    // A key (one of our own ASCII names) with its quotes, colon and leading comma.
    template <size_t N>
    void lit(const char (&text)[N]) {
        // N - 1 leaves out the literal's terminating nul, so ",\"side\":" copies its 8 characters.
        std::memcpy(p, text, N - 1);
        p += N - 1;
    }
    void null() { lit("null"); }
    void text(const std::optional<std::string>& v) {
        if (!v) null();
        else p = write_json_string(p, *v);
    }
    void integer(const std::optional<int64_t>& v) {
        if (!v) null();
        else p = std::to_chars(p, p + 24, *v).ptr;  // an int64 has at most 20 characters
    }
    void number(const std::optional<double>& v) {
        if (!v) null();
        else p = write_json_number(p, *v);  // null for NaN and the infinities
    }
};

// Room for a key and a value other than a text, and for a text beyond its own bytes' room.
constexpr size_t kValueRoom = 32 + kMaxJsonNumber;
// The longest key literal plus the longest number must fit in one key's share; sizeof counts the
// literal's nul, one more byte than is written.
static_assert(kValueRoom >= sizeof(",\"remainingQuantity\":") + kMaxJsonNumber);

// An absent text adds nothing here; its "null" fits inside its key's kValueRoom.
size_t text_room(const std::optional<std::string>& v) { return v ? json_string_room(v->size()) : 0; }

// An order with no texts and no legs gets 24 * kValueRoom + 2: one share for each of the 24 keys
// with its value, plus 2. Each present text adds json_string_room of its length. Each leg adds
// eight shares, 3 bytes and the room of its two texts. The 15 texts listed and the per-leg counts
// must match what write_order_log_json writes.
size_t order_log_json_room(const Order& o) {
    size_t room = 24 * kValueRoom + 2;
    for (const auto* t : {&o.account, &o.order_id, &o.order_code, &o.client_order_id, &o.action_code, &o.order_type,
                          &o.instrument, &o.status, &o.side, &o.tif, &o.issue_time, &o.transaction_time,
                          &o.order_chain_id, &o.reject_reason, &o.time_in_force})
        room += text_room(*t);
    if (o.legs)
        for (const auto& l : *o.legs)
            room += 8 * kValueRoom + 3 + text_room(l.instrument) + text_room(l.position_effect);
    return room;
}

// Each key literal carries its own leading comma, except the first, which opens the object; the
// keys written here must match the ones counted in order_log_json_room.
void write_order_log_json(Room& r, const Order& o) {
    r.lit("{\"account\":");
    r.text(o.account);
    r.lit(",\"orderId\":");
    r.text(o.order_id);
    r.lit(",\"orderCode\":");
    r.text(o.order_code);
    r.lit(",\"version\":");
    r.integer(o.version);
    r.lit(",\"clientOrderId\":");
    r.text(o.client_order_id);
    r.lit(",\"actionCode\":");
    r.text(o.action_code);
    r.lit(",\"legCount\":");
    r.integer(o.leg_count);
    r.lit(",\"type\":");
    r.text(o.order_type);
    r.lit(",\"instrument\":");
    r.text(o.instrument);
    r.lit(",\"status\":");
    r.text(o.status);
    r.lit(",\"finalStatus\":");
    // finalStatus has three forms: null when absent, otherwise true or false.
    if (!o.final_status) r.null();
    else if (*o.final_status) r.lit("true");
    else r.lit("false");
    r.lit(",\"side\":");
    r.text(o.side);
    r.lit(",\"tif\":");
    r.text(o.tif);
    r.lit(",\"legs\":");
    // An absent legs list is written as null and an empty one as [], so the two stay distinct when
    // read back.
    if (!o.legs) {
        r.null();
    } else {
        r.lit("[");
        // `first` puts a comma between leg objects but none before the first.
        bool first = true;
        for (const auto& l : *o.legs) {
            if (!first) r.lit(",");
            first = false;
            r.lit("{\"instrument\":");
            r.text(l.instrument);
            r.lit(",\"positionEffect\":");
            r.text(l.position_effect);
            r.lit(",\"price\":");
            r.number(l.price);
            r.lit(",\"legRatio\":");
            r.number(l.leg_ratio);
            r.lit(",\"quantity\":");
            r.number(l.quantity);
            r.lit(",\"filledQuantity\":");
            r.number(l.filled_quantity);
            r.lit(",\"remainingQuantity\":");
            r.number(l.remaining_quantity);
            r.lit(",\"averagePrice\":");
            r.number(l.average_price);
            r.lit("}");
        }
        r.lit("]");
    }
    r.lit(",\"issueTime\":");
    r.text(o.issue_time);
    r.lit(",\"transactionTime\":");
    r.text(o.transaction_time);
    r.lit(",\"orderChainId\":");
    r.text(o.order_chain_id);
    r.lit(",\"quantity\":");
    r.number(o.quantity);
    r.lit(",\"limitPrice\":");
    r.number(o.limit_price);
    r.lit(",\"averagePrice\":");
    r.number(o.average_price);
    r.lit(",\"filledQuantity\":");
    r.number(o.filled_quantity);
    r.lit(",\"remainingQuantity\":");
    r.number(o.remaining_quantity);
    r.lit(",\"rejectReason\":");
    r.text(o.reject_reason);
    r.lit(",\"timeInForce\":");
    r.text(o.time_in_force);
    r.lit("}");
}
}  // namespace

// Starts from an empty string, so the result is the row alone.
std::string order_to_log_json(const Order& o) {
    std::string out;
    append_order_log_json(out, o);  // makes its own room
    return out;
}

// resize_and_overwrite keeps the first `at` bytes and hands the callback room for the reckoned
// bound after them. The callback's return value becomes the new size, which drops the unused
// reserve. With out = "prefix", writing starts at buf + 6.
void append_order_log_json(std::string& out, const Order& o) {
    const size_t at = out.size();
    out.resize_and_overwrite(at + order_log_json_room(o), [&](char* buf, size_t room) {
        Room r{buf + at};
        write_order_log_json(r, o);
        const auto end = static_cast<size_t>(r.p - buf);
        // The assert checks that the writer stayed inside the room when assertions are on;
        // (void)room marks the parameter as used when NDEBUG removes the assert.
        assert(end <= room);
        (void)room;
        return end;
    });
}

}  // namespace kelvix
