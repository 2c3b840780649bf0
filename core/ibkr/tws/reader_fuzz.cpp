// Standalone random-input driver for the TWS message reader.
// Usage: tws_reader_fuzz [iterations] [seed]   (defaults: 1000000, 1)
#include <cstdio>
#include <cstdlib>

#include "core/ibkr/tws/reader_fuzz.h"

int main(int argc, char** argv) {
    // Missing arguments default to 1000000 iterations and seed 1. A non-numeric argument gives 0
    // through strtoull, which for iterations means no run.
    uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    // One generator drives both stream generation and chunking, so a seed replays the same run.
    std::mt19937_64 rng(seed);
    size_t frames = 0;
    for (uint64_t i = 0; i < iterations; ++i) {
        std::string bytes = kelvix::tws::fuzz::random_stream(rng);
        frames += kelvix::tws::fuzz::read_stream(bytes, rng);
    }
    std::printf("%llu streams, %zu frames read\n", static_cast<unsigned long long>(iterations), frames);
    return 0;
}
