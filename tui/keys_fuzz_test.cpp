#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz_replay.h"

namespace kelvix::tui::keys_fuzz {
std::string check_random_bytes(std::string_view bytes, std::size_t split_at);
std::string run(uint64_t iterations, uint64_t seed);
}  // namespace kelvix::tui::keys_fuzz

namespace kelvix::tui {
namespace {

TEST(KeysFuzz, BoundedRandomRounds) {
    // Fixed seeds, so a failure here replays the same way every time.
    const auto replay = kelvix::testing::fuzz_replay(3000, {1, 2, 3});
    for (uint64_t seed : replay.seeds)
        EXPECT_EQ(keys_fuzz::run(replay.iterations, seed), "") << replay.replay_line(seed);
}

TEST(KeysFuzz, ReplaysInputsThatOnceFailed) {
    const std::string_view corpus[] = {
        "\x1B\x1B[",            // ESC ESC [ at the end of the input
        "\x1B[\x1B[1;2A",       // a sequence restarted inside another
        "\xC2\x9B\x1B",         // 8-bit CSI then ESC
        "\x1BO\x1BO",           // two SS3 prefixes
        "\x1B[99;5u",           // CSI u with a lower-case letter and Ctrl
        "\x1B[0;1;0u",          // CSI u naming NUL
        "\x1B[27;5;0~",         // modifyOtherKeys naming NUL
        "\x1B[27;5;1114112~",   // modifyOtherKeys beyond Unicode
        "\x1B[27;5;55296~",     // modifyOtherKeys naming a surrogate
        "\x1B[9999999999999A",  // a number that overflows
    };
    for (std::string_view bytes : corpus)
        for (std::size_t split = 0; split <= bytes.size(); ++split)
            EXPECT_EQ(keys_fuzz::check_random_bytes(bytes, split), "") << "split " << split;
}

}  // namespace
}  // namespace kelvix::tui
