// Replays the WebSocket client's random-input driver over a small corpus of server streams and
// seeded mutations of them, under the sanitizers of the ordinary test build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz_replay.h"

namespace kelvix::net {
int fuzz_websocket_stream(const uint8_t* data, size_t size);
}

namespace {

// Builds one unmasked server frame: `b0` is the first header byte (FIN bit plus opcode), and the
// length goes in one byte below 126, otherwise as the marker 126 and a big-endian 16-bit length.
// For example, 300 bytes gives 126, 0x01, 0x2C.
std::string frame(uint8_t b0, std::string_view payload) {
    std::string f(1, static_cast<char>(b0));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else {
        f.push_back(126);
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    return f + std::string(payload);
}

TEST(WebSocketFuzzReplay, CorpusAndSeededMutations) {
    // The environment variable takes precedence over the compiled-in source directory, so the
    // corpus can be found when the binary runs from another tree.
    const char* src = std::getenv("KELVIX_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(src ? src : KELVIX_SOURCE_DIR) / "tests/corpus/websocket";
    std::vector<std::string> corpus;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        corpus.push_back(ss.str());
    }
    // Stops the run if the directory is empty, so it cannot pass on the built-in frames alone.
    ASSERT_FALSE(corpus.empty()) << dir;
    // Frames built here as well, so that the corpus files stay readable.
    corpus.push_back(frame(0x01, "abc") + frame(0x80, "def") + frame(0x89, "p") + frame(0x88, "\x03\xe8"));
    // A 300-byte first fragment takes the 16-bit length path, followed by two continuations.
    corpus.push_back(frame(0x01, std::string(300, 'x')) + frame(0x00, "y") + frame(0x80, "z"));
    for (const auto& c : corpus)
        kelvix::net::fuzz_websocket_stream(reinterpret_cast<const uint8_t*>(c.data()), c.size());

    // Only the first seed is used. The SCOPED_TRACE attaches its replay line to any failure, so
    // the run can be repeated.
    const auto replay = kelvix::testing::fuzz_replay(2000, 6455);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    // Returns a uniform index in [0, n-1], or 0 when n is 0, because the distribution cannot have
    // 0 to n-1 as its range then.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (uint64_t i = 0; i < replay.iterations; ++i) {
        std::string s = corpus[pick(corpus.size())];
        for (int r = 0, rounds = 1 + static_cast<int>(pick(3)); r < rounds; ++r) {
            // `pos` may equal the size, so an insert can append and an erase there removes
            // nothing.
            size_t pos = pick(s.size() + 1);
            // Flips one bit, inserts one random byte, erases up to seven bytes (erase stops at the
            // end), or appends a whole corpus entry.
            switch (pick(4)) {
                case 0:
                    if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                    break;
                case 1: s.insert(pos, 1, static_cast<char>(pick(256))); break;
                case 2: s.erase(pos, pick(8)); break;
                default: s += corpus[pick(corpus.size())]; break;
            }
        }
        // The driver's result is ignored: only a crash or a sanitizer report fails the test.
        kelvix::net::fuzz_websocket_stream(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
}

}  // namespace
