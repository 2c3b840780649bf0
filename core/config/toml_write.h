// TOML value notation for the hand-written configuration saver (toml++'s own writer sorts keys,
// and the saved file keeps the tree's declaration order).
#pragma once

#include <string>
#include <string_view>

namespace kelvix::toml_text {

// A TOML basic string: quotes, backslashes and control characters escaped, other text as is.
std::string string(std::string_view s);

// A TOML float that always carries a fractional part and never an exponent (1.0, 0.05,
// 100000000000000000000.0); the shortest digits that read back to the same double.
// NaN and infinities use TOML's own words (nan, inf, -inf).
std::string floating(double d);

}  // namespace kelvix::toml_text
