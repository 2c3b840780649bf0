/*
 * Checks the debug notation against fixed expected texts. The cases cover optionals, text escapes
 * including a C1 control and an invalid byte, lists and maps, and the switch between plain and
 * scientific floats at 1e-4 and 1e16.
 */
#include "core/log/debug_notation.h"
#include "core/model/types.h"

#include <limits>

#include <gtest/gtest.h>

namespace kelvix::notation {
namespace {

TEST(Notation, Values) {
    EXPECT_EQ(opt(std::optional<std::string>("A1")), "Some(\"A1\")");
    EXPECT_EQ(opt(std::optional<std::string>()), "None");
    EXPECT_EQ(opt(std::optional<double>(5)), "Some(5.0)");
    EXPECT_EQ(opt(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(opt(std::optional<int64_t>(-3)), "Some(-3)");
    // The nine-byte string holds an embedded NUL. The trailing 0xFF is invalid UTF-8 and is
    // expected as U+FFFD (EF BF BD), while é passes through.
    EXPECT_EQ(text(std::string("q\"\\\n\r\t\x01\x7f\0", 9) + "\xc2\x85" + "\xc3\xa9\xff"),
              "\"q\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\\0\\u{85}\xc3\xa9\xef\xbf\xbd\"");
    EXPECT_EQ(list({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(list({}), "[]");
    EXPECT_EQ(map(std::map<std::string, std::string>{{"k", "v"}, {"l", "w"}}), "{\"k\": \"v\", \"l\": \"w\"}");
    EXPECT_EQ(status_name(ShortLocateStatus::Failed), "Failed");
}

TEST(Notation, Floats) {
    struct Case {
        double v;
        const char* want;
    };
    // Pairs straddle both boundaries: 0.0001 and 1e15 stay plain, while 0.00001 and 1e16 go
    // scientific.
    const Case cases[] = {
        {5, "5.0"},
        {1234.5, "1234.5"},
        {-0.25, "-0.25"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.25e300, "1.25e300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace kelvix::notation
