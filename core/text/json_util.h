// The one JSON writer for numbers and texts whose exact form other programs read (the order log,
// request bodies, value_to_string). nlohmann's dump() writes "1e+21" and "1e-05" and throws on
// invalid UTF-8, so nothing that leaves the program goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text/utf8.h"  // for is_valid_utf8, to_valid_utf8

namespace kelvix {

// Shortest digits that read back as the same double. Decimal form for 1e-5 <= |v| < 1e16 with
// ".0" on whole numbers (2 -> "2.0", 100 -> "100.0"); otherwise an exponent without "+" or
// padding ("1e21", "1.5e-7", "1e16"). NaN and infinities give "null".
std::string json_number(double v);
std::string json_number(int64_t v);
std::string json_number(uint64_t v);
// Plain integers must not pick the double overload.
inline std::string json_number(int v) { return json_number(static_cast<int64_t>(v)); }
inline std::string json_number(unsigned v) { return json_number(static_cast<uint64_t>(v)); }
inline std::string json_number(long long v) { return json_number(static_cast<int64_t>(v)); }
inline std::string json_number(unsigned long long v) { return json_number(static_cast<uint64_t>(v)); }

void append_json_number(std::string& out, double v);
// The same into room the caller made: at most kMaxJsonNumber bytes. Gives the end.
inline constexpr size_t kMaxJsonNumber = 32;
char* write_json_number(char* p, double v);

// A JSON string literal (quotes included). Escapes '"', '\\' and control characters (\b \f \n \r
// \t, others as \u00xx); bytes that are not valid UTF-8 become U+FFFD. Never throws.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);
// The same into room the caller made: at most json_string_room(s.size()) bytes. Gives the end.
constexpr size_t json_string_room(size_t n) { return 6 * n + 2; }
char* write_json_string(char* p, std::string_view s);

// Compact JSON text of a value tree: object members in the tree's (ascending byte) order, integers
// as integers, floats through json_number. Never throws.
std::string dump_json(const nlohmann::json& v);
void append_json(std::string& out, const nlohmann::json& v);

}  // namespace kelvix
