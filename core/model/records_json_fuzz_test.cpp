// Seeded random inputs for the record readers and the JSON writers: a broker controls every byte
// of the texts they see. Readers must never crash or throw; writers must always produce JSON that
// parses back to what they were given.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text/json_util.h"
#include "core/model/records_json.h"
#include "tests/fuzz_replay.h"

namespace kelvix {
namespace {

using nlohmann::json;

// Applies one to four random edits to a seed text: flip one bit in one byte, insert a token, or
// erase up to seven bytes. The tokens include an integer just past INT64_MAX, an overflowing
// exponent, a quoted "NaN", a lone 0xff byte and known keys, so repeated keys occur.
std::string mutate(std::string s, std::mt19937& rng) {
    static const std::string tokens[] = {"\"",         "{",    "}",    "[",          "]",        ":",
                                         ",",          "null", "-1",   "1.5",        "1e400",    "9223372036854775808",
                                         "\"NaN\"",    "true", "\xff", "\"symbol\"", "\"legs\"", "\"version\"",
                                         "\"orderId\""};
    // pick(0) returns 0 because a distribution over 0..n-1 has no values when n is 0.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int r = 0, rounds = 1 + static_cast<int>(pick(4)); r < rounds; ++r) {
        // pos ranges over s.size() + 1 places, so an insert can land at the end; an erase that
        // starts there removes nothing.
        size_t pos = pick(s.size() + 1);
        switch (pick(3)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: s.insert(pos, tokens[pick(std::size(tokens))]); break;
            // erase stops at the end of the string, so a count past what remains is harmless.
            default: s.erase(pos, pick(8)); break;
        }
    }
    return s;
}

// Each seed aims at one reader: an instrument object, an array with one order, and an array with
// one position. Mutating them keeps many inputs close to valid.
const char* const kSeeds[] = {
    R"({"id": 12, "symbol": "EURUSD", "type": "FOREX", "currencyPrecision": 2, "pipsSize": 0.0001,
        "additionalFields": {"k": "v"}, "open": true})",
    R"([{"orderId": 42, "version": 3, "legs": [{"price": 1.5, "quantity": "NaN"}], "finalStatus": false,
         "instruments": [{"a": 1}], "orderChainId": 7.5, "createdTime": 1700000000000}])",
    R"([{"uid": "u", "positionKey": {"instrumentId": 991, "positionCode": "P"}, "quantity": 10}])",
};

// Each mutated text goes to read_instrument_text and, if it parses, to the tree readers. Any order
// list that reads is written back and must parse with all 24 keys, with orderId equal to the text
// that was read, also when the input held a number.
TEST(RecordsRandomInput, ReadersSurviveAndWritersRoundTrip) {
    const auto replay = kelvix::testing::fuzz_replay(3000, 20261215);
    // replay_line(seed) is attached to every failure through SCOPED_TRACE, so the same run of
    // texts can be repeated.
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    int read_ok = 0;
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        // i % 3 takes the seeds in turn.
        const std::string text = mutate(kSeeds[i % std::size(kSeeds)], rng);
        (void)read_instrument_text(text);
        json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (tree.is_discarded()) continue;
        (void)read_instrument(tree);
        (void)read_positions(tree);
        (void)read_account_metrics(tree);
        if (auto orders = read_orders(tree)) {
            ++read_ok;
            for (const auto& o : *orders) {
                // Parsed with exceptions on, so a row that is not valid JSON throws and fails the
                // test.
                json back = json::parse(order_to_log_json(o));
                ASSERT_EQ(back.size(), 24u) << text;
                if (o.order_id) {
                    ASSERT_EQ(back["orderId"], *o.order_id) << text;
                }
            }
        }
        // Any tree the parser accepted must dump back to JSON that parses.
        ASSERT_TRUE(json::accept(dump_json(tree))) << text;
    }
    // With few iterations no mutated text may read as orders, so the success count is checked only
    // from 100 iterations up.
    if (replay.iterations >= 100) {
        EXPECT_GT(read_ok, 0);  // the mutations still reach the readers' success path
    }
}

// Strings of 0 to 24 arbitrary bytes: json_string must give valid UTF-8 that parses back to the
// text to_valid_utf8 makes of the input.
TEST(RecordsRandomInput, JsonStringOfAnyBytesParsesBackAsItsValidText) {
    const auto replay = kelvix::testing::fuzz_replay(20000, 7);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        std::string s;
        for (int n = len(rng); n > 0; --n) s += static_cast<char>(byte(rng));
        const std::string out = json_string(s);
        ASSERT_TRUE(is_valid_utf8(out));
        json back = json::parse(out, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << out;
        ASSERT_EQ(back.get<std::string>(), to_valid_utf8(s));
    }
}

// Random 64-bit patterns read as doubles reach NaN, the infinities, subnormals and both zeros. A
// finite value must read back through strtod to the same value; a non-finite one must give null.
TEST(RecordsRandomInput, JsonNumberOfAnyDoubleReadsBack) {
    const auto replay = kelvix::testing::fuzz_replay(200000, 11);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937_64 rng(seed);
    // Accepts digits with a fraction, such as 0.5 or 12.0, or one digit with an optional fraction
    // and an exponent, such as 1e300 or 1.5e-7; "1", ".5", "1E5" and "inf" do not match.
    const std::regex shape(R"(-?(\d+\.\d+|\d(\.\d+)?e-?\d+))");
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        const std::string s = json_number(v);
        if (!std::isfinite(v)) {
            ASSERT_EQ(s, "null");
            continue;
        }
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        // Only every 16th value is matched against the shape.
        if (i % 16 == 0) {
            ASSERT_TRUE(std::regex_match(s, shape)) << s;
        }
    }
}

// The order log's JSON is written into room reckoned from the order beforehand: orders whose texts
// take the most room per byte (control bytes, invalid UTF-8) and whose figures take the longest
// form must still give JSON that reads back as the order.
TEST(RecordsRandomInput, OrderLogJsonOfRandomOrdersReadsBack) {
    const auto replay = kelvix::testing::fuzz_replay(3000, 2026);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937_64 rng(seed);
    // chance(p) is true for about p of every 100 calls.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto text = [&]() -> std::optional<std::string> {
        if (chance(15)) return std::nullopt;
        // Control bytes, a quote, a backslash, a newline and bytes above 0x7f in random order, so
        // the escaped and repaired forms, which take more room than the input, are exercised.
        static const char kBytes[] = {'\x01', '\x1f', '"', '\\', '\xff', '\xc3', '\xa9', 'a', '\n'};
        std::string t;
        for (size_t n = rng() % 40; n > 0; --n) t += kBytes[rng() % sizeof kBytes];
        return t;
    };
    auto figure = [&]() -> std::optional<double> {
        if (chance(15)) return std::nullopt;
        // Tiny negative figures near -1e-300 give texts with a sign, many digits and a three-digit
        // negative exponent, which press on the room kept for a number.
        if (chance(30)) return -1.2345678901234567e-300 * static_cast<double>(rng() % 9 + 1);
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    auto same_text = [](const json& got, const std::optional<std::string>& want) {
        return want ? got == to_valid_utf8(*want) : got.is_null();
    };
    auto same_figure = [](const json& got, const std::optional<double>& want) {
        return (want && std::isfinite(*want)) ? got.is_number() && got.get<double>() == *want : got.is_null();
    };
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        Order o;
        o.account = text(), o.order_id = text(), o.order_code = text(), o.client_order_id = text();
        o.action_code = text(), o.order_type = text(), o.instrument = text(), o.status = text(), o.side = text();
        o.tif = text(), o.issue_time = text(), o.transaction_time = text(), o.order_chain_id = text();
        o.reject_reason = text(), o.time_in_force = text();
        // version takes any int64; leg_count is INT64_MIN, whose 20-character text is the longest
        // an int64 can give.
        if (!chance(15)) o.version = static_cast<int64_t>(rng());
        if (!chance(15)) o.leg_count = std::numeric_limits<int64_t>::min();
        if (!chance(15)) o.final_status = chance(50);
        o.quantity = figure(), o.limit_price = figure(), o.average_price = figure(), o.filled_quantity = figure();
        o.remaining_quantity = figure();
        if (!chance(20)) {
            o.legs.emplace();
            for (size_t n = rng() % 4; n > 0; --n)
                o.legs->push_back(OrderLeg{text(), text(), figure(), figure(), figure(), figure(), figure(), figure()});
        }
        // The prefix checks that appending keeps the earlier content and writes only after it;
        // substr(6) skips its six characters.
        std::string out = "prefix";  // appended after what the buffer holds
        append_order_log_json(out, o);
        ASSERT_TRUE(out.starts_with("prefix"));
        const json back = json::parse(out.substr(6), nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(back.is_discarded()) << out;
        ASSERT_EQ(back.size(), 24u);
        ASSERT_TRUE(same_text(back["account"], o.account) && same_text(back["orderId"], o.order_id) &&
                    same_text(back["rejectReason"], o.reject_reason) && same_text(back["timeInForce"], o.time_in_force))
            << out;
        ASSERT_TRUE(same_figure(back["quantity"], o.quantity) &&
                    same_figure(back["remainingQuantity"], o.remaining_quantity))
            << out;
        // version is compared as an exact integer, so a value that would lose digits as a double
        // is caught.
        ASSERT_EQ(back["version"].is_null(), !o.version);
        if (o.version) {
            ASSERT_EQ(back["version"].get<int64_t>(), *o.version);
        }
        // A null legs value must match an absent list, and [] an empty one.
        ASSERT_EQ(back["legs"].is_null(), !o.legs);
        for (size_t l = 0; o.legs && l < o.legs->size(); ++l) {
            const json& leg = back["legs"][l];
            ASSERT_TRUE(same_text(leg["positionEffect"], (*o.legs)[l].position_effect) &&
                        same_figure(leg["averagePrice"], (*o.legs)[l].average_price))
                << out;
        }
    }
}

}  // namespace
}  // namespace kelvix
