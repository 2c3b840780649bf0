#include "core/text/time_util.h"

#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace kelvix {
namespace {

TEST(EpochMsToIso, Table) {
    struct Case {
        int64_t ms;
        const char* want;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1999, "1970-01-01T00:00:01Z"},  // milliseconds dropped, not rounded
        {-1000, "1969-12-31T23:59:59Z"},
        {-1, ""},
        {-1001, ""},
        {-86'400'000, "1969-12-31T00:00:00Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20Z"},
        {253'402'300'799'000, "9999-12-31T23:59:59Z"},
        {253'402'300'800'000, "+10000-01-01T00:00:00Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
        {-62'167'219'201'000, "-0001-12-31T23:59:59Z"},
        {8'210'298'412'799'000, "+262143-12-31T23:59:59Z"},
        {8'210'298'412'800'000, ""},
        {-8'334'632'851'200'000, "-262144-01-01T00:00:00Z"},
        {-8'334'632'851'201'000, ""},
        {std::numeric_limits<int64_t>::min(), ""},
        {std::numeric_limits<int64_t>::min() + 808, ""},  // whole seconds, far outside the calendar
        {std::numeric_limits<int64_t>::max(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.want) << c.ms;
}

TEST(OrderRange, NewYorkMidnight) {
    // 2026-07-01 03:30 UTC is 23:30 on June 30 in New York (EDT, UTC-4).
    int64_t late = 1782876600000;
    auto [s1, e1] = order_range_ms_at(late);
    EXPECT_EQ(e1, late);
    EXPECT_EQ(e1 - s1, 23 * 3600000 + 30 * 60000);
    // 2026-01-15 05:10 UTC is 00:10 in New York (EST, UTC-5).
    int64_t early = 1768453800000;
    auto [s2, e2] = order_range_ms_at(early);
    EXPECT_EQ(e2 - s2, 10 * 60000);
    // The day clocks go forward (2026-03-08): midnight exists, the day is 23 hours long.
    int64_t spring = 1772999999000;  // 2026-03-08 19:59:59 UTC = 15:59:59 EDT
    auto [s3, e3] = order_range_ms_at(spring);
    EXPECT_EQ(s3, 1772946000000);  // 05:00 UTC = midnight EST
    (void)e3;
}

// New York's clocks never change at midnight; Havana's do, both ways.
TEST(OrderRange, MidnightThatIsMissingOrTwice) {
    // 2026-03-08: Havana goes from 00:00 straight to 01:00; no instant reads midnight.
    int64_t spring = 1772985600000;  // 16:00 UTC = 12:00 CDT
    EXPECT_EQ(order_range_ms_at(spring, "America/Havana"), std::make_pair(spring - 64'800'000, spring));
    // 2026-11-01: 01:00 CDT goes back to 00:00 CST; midnight comes at 04:00 UTC and at 05:00 UTC.
    int64_t autumn = 1793548800000;  // 16:00 UTC = 11:00 CST
    EXPECT_EQ(order_range_ms_at(autumn, "America/Havana"), std::make_pair(int64_t{1793505600000}, autumn));
}

}  // namespace
}  // namespace kelvix
