/*
 * Checks the JSON writers against exact expected texts: number forms at each notation switch, the
 * integer overloads, string escaping with UTF-8 replacement, and a full tree dump.
 */
#include "core/text/json_util.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvix {
namespace {

TEST(JsonNumber, ShortestFormWithFixedExponentSwitch) {
    struct Case {
        double v;
        const char* want;
    };
    // Boundary cases: 1e15 is the first value past the integer shortcut and 1e16 the first in
    // exponent form. 1e-5 is the last decimal below 1 and 1e-6 the first exponent. The literal
    // 9007199254740993.0 is not representable as a double and reads as 9007199254740992.
    const Case cases[] = {
        {2, "2.0"},
        {100, "100.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {-1.25e300, "-1.25e300"},
        {1e-5, "0.00001"},
        {1.234e-5, "0.00001234"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {2.5e-7, "2.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.want) << c.want;
    // Every finite output reads back as the same double.
    for (const auto& c : cases)
        if (std::isfinite(c.v)) {
            // strtod of every finite output must give back the exact same double, so the shortest
            // digits lose nothing.
            EXPECT_EQ(std::strtod(json_number(c.v).c_str(), nullptr), c.v) << c.want;
        }
}

TEST(JsonNumber, IntegersStayIntegers) {
    EXPECT_EQ(json_number(int64_t{-42}), "-42");
    // A plain int must pick the int64_t overload, not the double one, so no ".0" appears.
    EXPECT_EQ(json_number(42), "42");
    EXPECT_EQ(json_number(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json_number(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\""},  // truncated sequence: one replacement
        {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.in), c.want) << c.in;
        // Whatever the input, the output must itself be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(json_string(c.in)));
    }
    // Tests is_valid_utf8 directly: a trailing lead byte with no continuation byte is invalid.
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("caf\xc3"));
}

TEST(DumpJson, CompactSortedAndOwnNumbers) {
    // 1.0 stays a float and keeps ".0", 18446744073709551615 parses as unsigned, and the keys come
    // out sorted.
    auto tree = nlohmann::json::parse(
        R"({"z": [1, -2, 1.0, 1e21, 0.00001, 18446744073709551615], "a": {"y": null, "b": true}, "m": "x\ny"})");
    EXPECT_EQ(dump_json(tree),
              R"({"a":{"b":true,"y":null},"m":"x\ny","z":[1,-2,1.0,1e21,0.00001,18446744073709551615]})");
    // nlohmann's own dump throws on invalid UTF-8; dump_json replaces the bad byte instead.
    nlohmann::json bad = std::string("bad\xff");
    EXPECT_EQ(dump_json(bad), "\"bad\xef\xbf\xbd\"");
    nlohmann::json keyed;
    // Invalid bytes in an object key are replaced too.
    keyed[std::string("k\xfe")] = 1;
    EXPECT_EQ(dump_json(keyed), "{\"k\xef\xbf\xbd\":1}");
}

}  // namespace
}  // namespace kelvix
