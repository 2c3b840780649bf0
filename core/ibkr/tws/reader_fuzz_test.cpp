#include "core/ibkr/tws/reader_fuzz.h"

#include <gtest/gtest.h>

namespace kelvix::tws {
namespace {

// A bounded replay of the random-input driver with fixed seeds, so CI runs it on every build.
TEST(TwsReaderFuzz, RandomStreamsNeverBreakTheReader) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        std::mt19937_64 rng(seed);
        size_t frames = 0;
        for (int i = 0; i < 3000; ++i) frames += fuzz::read_stream(fuzz::random_stream(rng), rng);
        EXPECT_GT(frames, 0u);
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
