// Reading one JSON text from the push channel into a value tree, with the limits the peer cannot
// be trusted to respect: bounded nesting, no byte-order mark, no NUL byte.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvix::dxtrade {

// Deepest nesting accepted; deeper trees would overflow the stack in copies, dumps and compares.
inline constexpr int kMaxJsonDepth = 128;

struct JsonParseOptions {
    // Fail when "type", "accountId" or "body" occurs twice among the top-level object's members
    // (the message envelope); elsewhere a repeated key keeps its last value.
    bool envelope_keys = false;
    // Fail when any object repeats a key (answers read straight from response text).
    bool reject_duplicate_keys = false;
    // The deepest nesting accepted: a value read on its own out of a larger text it sits in at
    // depth d is held to kMaxJsonDepth - d, as it would be inside that text.
    int max_depth = kMaxJsonDepth;
};

// The value, or nothing when the text is not exactly one JSON value (whitespace around it
// allowed). Never throws.
std::optional<nlohmann::json> parse_json(std::string_view text, JsonParseOptions options = {});

}  // namespace kelvix::dxtrade
