#include "core/text/time_util.h"

#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kelvix {

namespace {

constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, by 400-year eras (146097 days each),
// so every step stays in int64 for any day number derived from an int64 of seconds.
Civil civil_from_days(int64_t z) {
    z += 719468;  // days from 0000-03-01 to 1970-01-01
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;                                       // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

}  // namespace

std::string epoch_ms_to_iso(int64_t ms) {
    const int64_t secs = ms / 1000;
    if (ms % 1000 < 0) return {};
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = secs - days * 86400;
    // |days| < 1.1e11 here, far inside what civil_from_days handles; the year range is the
    // calendar's, checked after the conversion.
    const Civil c = civil_from_days(days);
    if (c.year < kMinYear || c.year > kMaxYear) return {};
    const int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60), s = static_cast<int>(sod % 60);
    if (c.year >= 0 && c.year <= 9999)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, h, mi, s);
    return fmt::format("{:+05}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, h, mi, s);
}

std::pair<int64_t, int64_t> order_range_ms_at(int64_t now_ms, const std::string& zone) {
    using namespace std::chrono;
    const int64_t fallback = now_ms - 64'800'000;
    try {
        const date::time_zone* tz = date::locate_zone(zone);
        sys_time<milliseconds> now{milliseconds{now_ms}};
        auto local = tz->to_local(now);
        date::local_days day = date::floor<date::days>(local);
        date::local_info info = tz->get_info(day);
        if (info.result == date::local_info::nonexistent) return {fallback, now_ms};
        // unique or ambiguous: `first` is the earlier of the two instants.
        auto start = date::sys_seconds{day.time_since_epoch() - info.first.offset};
        return {duration_cast<milliseconds>(start.time_since_epoch()).count(), now_ms};
    } catch (const std::exception&) {
        return {fallback, now_ms};
    }
}

std::pair<int64_t, int64_t> today_order_range_ms() {
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return order_range_ms_at(now);
}

}  // namespace kelvix
