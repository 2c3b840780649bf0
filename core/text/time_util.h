// Epoch-time texts.
#pragma once

#include <cstdint>
#include <string>

namespace kelvix {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped. The empty text for a negative input that is
// not a whole number of seconds and for days outside years -262144..262143; years outside
// 0000..9999 carry a sign ("+10000", "-0001"). Defined for every int64.
std::string epoch_ms_to_iso(int64_t ms);

}  // namespace kelvix
