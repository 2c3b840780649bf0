// Replays the wire-log fuzz target over a few seeds and a bounded number of seeded random
// mutations of them, so the ordinary sanitizer build exercises the rendering on garbage.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz_replay.h"

namespace kelvix::dxtrade {
// Declared here so the test calls the fuzz target directly. Its definition lives in
// wire_log_fuzz.cpp.
int fuzz_wire_log(const uint8_t* data, size_t size);
}

namespace {

// The target returns 0 and aborts the process on any failed check, so a broken input ends the run
// instead of failing an assertion.
int run(const std::string& s) {
    return kelvix::dxtrade::fuzz_wire_log(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(WireLogFuzz, ReplaysSeedsAndRandomMutations) {
    // Seeds: empty input, a page with a csrf meta tag, credential JSON with an escaped quote, a
    // spaced cookie line, CR/LF with multi-byte and combining characters, invalid UTF-8 with NUL,
    // and a body just past the 16384-byte payload limit ending in a three-byte character.
    const std::vector<std::string> seeds = {
        "",
        R"(<meta name="csrf" content="tok"><p>tok</p>)",
        R"({"password":"p\"w","username":"u"})",
        " sid = a=b ; Path=/",
        "line\r\nfeed \xE2\x82\xAC e\xCC\x81 \xE2\x80\xAE",
        std::string("\xff\x00\x0a\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 12),
        std::string(16390, 'x') + "\xE2\x82\xAC",
    };
    // Splice material: quoting and escape characters, cookie separators, csrf markup fragments,
    // complete and cut-off UTF-8 sequences, NUL, a terminal escape sequence, DEL and a secret key
    // name.
    static const std::string tokens[] = {"\"",
                                         "\\",
                                         "\n",
                                         "\r",
                                         "=",
                                         ";",
                                         "name=\"csrf\"",
                                         "content=\"",
                                         "\xC2\xA0",
                                         "\xCC\x81",
                                         "\xE2\x80",
                                         "\xF0\x9F\x98\x80",
                                         std::string("\0", 1),
                                         "\x1b[2J",
                                         "\x7f",
                                         "password"};
    // The seed is announced and attached as a trace, so a failing run can be replayed with the
    // same mutations.
    const auto replay = kelvix::testing::fuzz_replay(1200, 20261215);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    // Each seed runs unmutated before any mutation.
    for (const auto& s : seeds) ASSERT_EQ(run(s), 0);
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        // Each iteration takes a random seed and applies 1 to 8 edits. An edit inserts a token,
        // inserts one random byte, or erases 1 to 4 bytes. Insert positions range over 0..size, so
        // appending is possible. Erasing happens only at a position inside the string, and
        // std::string::erase clamps a count that runs past the end.
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            switch (rng() % 3) {
                case 0: s.insert(at, tokens[rng() % std::size(tokens)]); break;
                case 1: s.insert(at, 1, static_cast<char>(rng() & 0xff)); break;
                default:
                    if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 4);
            }
        }
        // The iteration number is streamed so a failure names the mutation that caused it.
        ASSERT_EQ(run(s), 0) << i;
    }
}

}  // namespace
