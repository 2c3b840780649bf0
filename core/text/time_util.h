// Epoch-time texts, and the trading day's range of epoch times.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kelvix {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped. The empty text for a negative input that is
// not a whole number of seconds and for days outside years -262144..262143; years outside
// 0000..9999 carry a sign ("+10000", "-0001"). Defined for every int64.
std::string epoch_ms_to_iso(int64_t ms);

// (start, end) in epoch ms: today's New York midnight (the earlier one when ambiguous) up to now;
// start is 18 hours before end when New York has no midnight that day.
std::pair<int64_t, int64_t> today_order_range_ms();
// The same for a given instant, and another IANA zone's midnight (tests).
std::pair<int64_t, int64_t> order_range_ms_at(int64_t now_ms, const std::string& zone = "America/New_York");

}  // namespace kelvix
