#include "core/ibkr/tws/reader_fuzz.h"

#include <gtest/gtest.h>

#include "tests/fuzz_replay.h"

namespace kelvix::tws {
namespace {

// A bounded replay of the random-input driver with fixed seeds, so CI runs it on every build.
TEST(TwsReaderFuzz, RandomStreamsNeverBreakTheReader) {
    const auto replay = kelvix::testing::fuzz_replay(3000, {1, 2, 3, 4});
    for (uint64_t seed : replay.seeds) {
        replay.announce(seed);
        SCOPED_TRACE(replay.replay_line(seed));
        std::mt19937_64 rng(seed);
        size_t frames = 0;
        for (uint64_t i = 0; i < replay.iterations; ++i) frames += fuzz::read_stream(fuzz::random_stream(rng), rng);
        if (replay.iterations >= 100) {
            EXPECT_GT(frames, 0u);
        }
    }
}

TEST(TwsReaderFuzz, EverySeedDecodesUnmutated) {
    for (const auto& s : fuzz::seeds()) {
        std::string m = s;
        for (char& c : m)
            if (c == '|') c = '\0';
        if (decode_server_hello(m)) continue;
        EXPECT_EQ(decode(m, 176).status, DecodeStatus::Ok) << s;
    }
}

}  // namespace
}  // namespace kelvix::tws
