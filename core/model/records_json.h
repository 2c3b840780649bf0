// Reading the shared records from JSON value trees and writing the order-log JSON form.
//
// Every field is optional, but a present non-null value must have the field's type exactly; only
// identifiers (string_or_number) and order/leg figures (nan_as_none) accept more than one form.
// A wrong value fails the record and every list that holds it (nullopt).
//
// The field readers are exported for other wire records with the same rules. Each takes the
// member (nullptr when the key is absent), leaves `out` empty for absent or null, and returns
// false only when the value has the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/json_value.h"
#include "core/model/types.h"

namespace kelvix {

// The member `key` of an object, nullptr when absent or when `obj` is not an object.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key);

bool read_text(const nlohmann::json* v, std::optional<std::string>& out);
bool read_bool(const nlohmann::json* v, std::optional<bool>& out);
// Only JSON integers in range: 3.0, 1e2 and 2^63 fail.
bool read_int64(const nlohmann::json* v, std::optional<int64_t>& out);
bool read_int32(const nlohmann::json* v, std::optional<int32_t>& out);
bool read_uint64(const nlohmann::json* v, std::optional<uint64_t>& out);
// Any JSON number; a text fails.
bool read_float(const nlohmann::json* v, std::optional<double>& out);
// Any value: a number gives its JSON number text, a text itself, true/arrays/objects their
// compact JSON text. Never fails on a parsed tree.
bool read_string_or_number(const nlohmann::json* v, std::optional<std::string>& out);
// A JSON number gives its value; anything else (null, "NaN", "12.5", true, [], {}) gives absent.
bool read_nan_as_none(const nlohmann::json* v, std::optional<double>& out);
// Anything but null.
bool read_json_value(const nlohmann::json* v, std::optional<JsonValue>& out);
// An object whose values are all texts.
bool read_text_map(const nlohmann::json* v, std::optional<std::unordered_map<std::string, std::string>>& out);
// An array of texts.
bool read_text_list(const nlohmann::json* v, std::optional<std::vector<std::string>>& out);

std::optional<Order> read_order(const nlohmann::json& v);
std::optional<std::vector<Order>> read_orders(const nlohmann::json& v);
std::optional<OrderLeg> read_order_leg(const nlohmann::json& v);
std::optional<Position> read_position(const nlohmann::json& v);
std::optional<std::vector<Position>> read_positions(const nlohmann::json& v);
std::optional<PositionKey> read_position_key(const nlohmann::json& v);
std::optional<Instrument> read_instrument(const nlohmann::json& v);
std::optional<std::vector<Instrument>> read_instruments(const nlohmann::json& v);
std::optional<AccountMetrics> read_account_metrics(const nlohmann::json& v);
// From a response text: malformed JSON, a non-object or a known key given twice fails.
std::optional<Instrument> read_instrument_text(std::string_view json_text);

// null, or the identifier as a JSON string.
void write_string_or_number(std::string& out, const std::optional<std::string>& v);
// A finite figure as json_number, else null.
void write_nan_as_none(std::string& out, const std::optional<double>& v);

// The order-log form: 24 keys (legs with 8 keys each) in their fixed order, absent values as
// null. Never throws; invalid UTF-8 in a text becomes U+FFFD.
std::string order_to_log_json(const Order& o);
// The same text appended to `out`, so that a writer of many rows can keep one buffer.
void append_order_log_json(std::string& out, const Order& o);

// A JSON array whose every element reads as the record; nothing when it is no array or one
// element fails. (J is nlohmann::json; a template parameter so this header needs only json_fwd.)
template <class T, class F, class J>
std::optional<std::vector<T>> read_list_of(const J& v, F read_one) {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read_one(e);
        if (!r) return std::nullopt;
        out.push_back(std::move(*r));
    }
    return out;
}

// A nested record (or list of records) field: absent or null gives nothing, a value the reader
// refuses fails the field.
template <class T, class F, class J>
bool read_nested(const J* v, std::optional<T>& out, F&& read_one) {
    out.reset();
    if (v == nullptr || v->is_null()) return true;
    auto r = read_one(*v);
    if (!r) return false;
    out = std::move(*r);
    return true;
}

template <class T, class F, class J>
bool read_nested_list(const J* v, std::optional<std::vector<T>>& out, F&& read_one) {
    return read_nested(v, out, [&](const J& list) { return read_list_of<T>(list, read_one); });
}

}  // namespace kelvix
