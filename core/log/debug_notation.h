// The debug notation of trace lines and of the live-account guard text: None / Some(v), quoted
// texts with escapes, floats in shortest form with ".0" on whole numbers, [a, b] lists and
// {k: v} maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvix::notation {

std::string text(std::string_view s);  // "A1" with \" \\ \n \r \t \0 and \u{..} escapes
std::string number(double v);          // 5.0, 1234.5, 1e16, 1e-5, NaN, inf
std::string number(int64_t v);
std::string boolean(bool v);

std::string opt(const std::optional<std::string>& v);
std::string opt(const std::optional<double>& v);
std::string opt(const std::optional<int64_t>& v);
std::string opt(const std::optional<bool>& v);

std::string list(const std::vector<std::string>& v);
// Entries in the map's own iteration order (unspecified for hash maps, as in the traces).
std::string map(const std::unordered_map<std::string, std::string>& m);
std::string map(const std::map<std::string, std::string>& m);
std::string map(const std::map<std::string, std::map<std::string, std::string>>& m);
std::string opt(const std::optional<std::unordered_map<std::string, std::string>>& v);

}  // namespace kelvix::notation
