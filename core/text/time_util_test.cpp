#include "core/text/time_util.h"

#include <limits>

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

}  // namespace
}  // namespace kelvix
