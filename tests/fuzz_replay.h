// The size and seed of a seeded random replay of a fuzz driver in the test suite. Each replay has
// its own bounded count and seed so that the suite stays quick and replays the same way; a longer
// hunt, or a failure found elsewhere, is run with
//   KELVIX_FUZZ_ITERATIONS=N   the number of random inputs of every replay
//   KELVIX_FUZZ_SEED=S         the seed of every replay (a replay with several seeds runs S alone)
// A failing replay names its seed, so the failure can be run again alone.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvix::testing {

namespace fuzz_detail {

// The variable's value, or `fallback` when it is unset. A value that is not a whole number fails
// the test rather than running some other count than the one asked for.
inline uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-') {
        ADD_FAILURE() << name << "=" << text << " is not a whole number";
        return fallback;
    }
    return static_cast<uint64_t>(v);
}

}  // namespace fuzz_detail

struct FuzzReplay {
    uint64_t iterations;
    std::vector<uint64_t> seeds;

    // "KELVIX_FUZZ_SEED=S KELVIX_FUZZ_ITERATIONS=N", for the trace of one seed's run.
    std::string replay_line(uint64_t seed) const {
        return "KELVIX_FUZZ_SEED=" + std::to_string(seed) + " KELVIX_FUZZ_ITERATIONS=" + std::to_string(iterations);
    }
    // Printed as one seed's run starts: a driver that aborts on a finding leaves no other trace
    // of the seed that found it.
    void announce(uint64_t seed) const {
        std::printf("fuzz replay: %s\n", replay_line(seed).c_str());
        std::fflush(stdout);
    }
};

// The replay's own count and seeds, unless the environment names others.
inline FuzzReplay fuzz_replay(uint64_t iterations, std::vector<uint64_t> seeds) {
    FuzzReplay r{fuzz_detail::env_number("KELVIX_FUZZ_ITERATIONS", iterations), std::move(seeds)};
    if (std::getenv("KELVIX_FUZZ_SEED") != nullptr) {
        r.seeds = {fuzz_detail::env_number("KELVIX_FUZZ_SEED", r.seeds.empty() ? 1 : r.seeds.front())};
    }
    return r;
}

inline FuzzReplay fuzz_replay(uint64_t iterations, uint64_t seed) {
    return fuzz_replay(iterations, std::vector<uint64_t>{seed});
}

}  // namespace kelvix::testing
