// Seeded random inputs for the record readers and the JSON writers: a broker controls every byte
// of the texts they see. Readers must never crash or throw; writers must always produce JSON that
// parses back to what they were given.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text/json_util.h"
#include "core/model/records_json.h"

namespace kelvix {
namespace {

using nlohmann::json;

std::string mutate(std::string s, std::mt19937& rng) {
    static const std::string tokens[] = {"\"",         "{",    "}",    "[",          "]",        ":",
                                         ",",          "null", "-1",   "1.5",        "1e400",    "9223372036854775808",
                                         "\"NaN\"",    "true", "\xff", "\"symbol\"", "\"legs\"", "\"version\"",
                                         "\"orderId\""};
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int r = 0, rounds = 1 + static_cast<int>(pick(4)); r < rounds; ++r) {
        size_t pos = pick(s.size() + 1);
        switch (pick(3)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: s.insert(pos, tokens[pick(std::size(tokens))]); break;
            default: s.erase(pos, pick(8)); break;
        }
    }
    return s;
}

const char* const kSeeds[] = {
    R"({"id": 12, "symbol": "EURUSD", "type": "FOREX", "currencyPrecision": 2, "pipsSize": 0.0001,
        "additionalFields": {"k": "v"}, "open": true})",
    R"([{"orderId": 42, "version": 3, "legs": [{"price": 1.5, "quantity": "NaN"}], "finalStatus": false,
         "instruments": [{"a": 1}], "orderChainId": 7.5, "createdTime": 1700000000000}])",
    R"([{"uid": "u", "positionKey": {"instrumentId": 991, "positionCode": "P"}, "quantity": 10}])",
};

TEST(RecordsRandomInput, ReadersSurviveAndWritersRoundTrip) {
    std::mt19937 rng(20261215);
    int read_ok = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mutate(kSeeds[static_cast<size_t>(i) % std::size(kSeeds)], rng);
        (void)read_instrument_text(text);
        json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (tree.is_discarded()) continue;
        (void)read_instrument(tree);
        (void)read_positions(tree);
        (void)read_account_metrics(tree);
        if (auto orders = read_orders(tree)) {
            ++read_ok;
            for (const auto& o : *orders) {
                json back = json::parse(order_to_log_json(o));
                ASSERT_EQ(back.size(), 24u) << text;
                if (o.order_id) {
                    ASSERT_EQ(back["orderId"], *o.order_id) << text;
                }
            }
        }
        ASSERT_TRUE(json::accept(dump_json(tree))) << text;
    }
    EXPECT_GT(read_ok, 0);  // the mutations still reach the readers' success path
}

TEST(RecordsRandomInput, JsonStringOfAnyBytesParsesBackAsItsValidText) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        for (int n = len(rng); n > 0; --n) s += static_cast<char>(byte(rng));
        const std::string out = json_string(s);
        ASSERT_TRUE(is_valid_utf8(out));
        json back = json::parse(out, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << out;
        ASSERT_EQ(back.get<std::string>(), to_valid_utf8(s));
    }
}

TEST(RecordsRandomInput, JsonNumberOfAnyDoubleReadsBack) {
    std::mt19937_64 rng(11);
    const std::regex shape(R"(-?(\d+\.\d+|\d(\.\d+)?e-?\d+))");
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        const std::string s = json_number(v);
        if (!std::isfinite(v)) {
            ASSERT_EQ(s, "null");
            continue;
        }
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        if (i % 16 == 0) {
            ASSERT_TRUE(std::regex_match(s, shape)) << s;
        }
    }
}

}  // namespace
}  // namespace kelvix
