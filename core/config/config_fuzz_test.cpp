// Random edits of a full configuration file: the reader never crashes, and whatever it accepts
// the saver writes as a file that reads back to the same tree (compared as saved text, so that
// a NaN offset compares equal to itself).
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "tests/fuzz_replay.h"

namespace kelvix {
namespace {

constexpr std::string_view kSeedFile = R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://trade.example/\u00e9"
gateway_address = "127.0.0.1:4002"
client_id = 2001
username = "u"
[account]
id = "A-1"
allow_live = true
[tui]
refresh_ms = 250
debug_log = '~/k.log'
[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.5
price_offset = -0.05
[[hotkeys]]
key = "Alt+1"
action = "close_half"
quantity = 3
)";

std::string mutate(std::string text, std::mt19937& rng) {
    static constexpr std::string_view pieces[] = {
        "\"",
        "'",
        "=",
        "[",
        "]",
        "[[",
        "{",
        "}",
        ",",
        ".",
        "-",
        "+",
        "e",
        "0",
        "9",
        "\n",
        " ",
        "#",
        "\\",
        "nan",
        "inf",
        "true",
        "1e308",
        "9223372036854775807",
        "-1",
        "2147483648",
        "{}",
        "[]",
        "ibkr",
        "broker_type = { ibkr = {} }\n",
        "hotkeys = []\n",
        "[broker.broker_type]\n",
        "\"\\u0001\"",
        "é",
        "\t",
    };
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        size_t pos = text.empty() ? 0 : rng() % text.size();
        switch (rng() % 4) {
            case 0: text.erase(pos, 1 + rng() % 8); break;
            case 1: text.insert(pos, pieces[rng() % std::size(pieces)]); break;
            case 2:
                if (!text.empty()) text[pos] = pieces[rng() % std::size(pieces)][0];
                break;
            default: {  // repeat a line elsewhere
                size_t a = text.rfind('\n', pos);
                a = a == std::string::npos ? 0 : a + 1;
                size_t b = text.find('\n', pos);
                std::string line = text.substr(a, b == std::string::npos ? std::string::npos : b - a + 1);
                text.insert(rng() % (text.size() + 1), line);
            }
        }
    }
    return text;
}

TEST(ConfigFuzz, AcceptedFilesSurviveASaveRoundTrip) {
    const auto replay = kelvix::testing::fuzz_replay(3000, 20261215);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    uint64_t accepted = 0;
    for (uint64_t round = 0; round < replay.iterations; ++round) {
        std::string text = mutate(std::string(kSeedFile), rng);
        auto c = Config::parse(text);
        if (!c) {
            const std::string& report = c.error().text();
            ASSERT_FALSE(report.empty());
            ASSERT_EQ(report.back(), '\n') << report;
            continue;
        }
        ++accepted;
        auto saved = c->to_toml();
        ASSERT_TRUE(saved) << text;
        auto back = Config::parse(*saved);
        ASSERT_TRUE(back) << "input:\n" << text << "\nsaved:\n" << *saved << "\n" << back.error().text();
        auto again = back->to_toml();
        ASSERT_TRUE(again);
        ASSERT_EQ(*again, *saved) << "input:\n" << text;
    }
    // The edits must leave enough files valid for the round trip to be exercised at all (a tenth
    // of them: 300 of the suite's 3000).
    EXPECT_GT(accepted, replay.iterations / 10);
}

}  // namespace
}  // namespace kelvix
