// Replays the frame fuzz target over the stored corpus and a bounded number of seeded random
// mutations of it, so that the ordinary sanitizer build exercises the decoder on garbage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz_replay.h"

namespace kelvix::dxtrade {
// Replays the push-frame fuzz target inside the ordinary test run: each stored corpus file goes
// through once, then a seeded number of mutated copies follow. Each mutation starts from a corpus
// entry chosen round-robin and applies one to four random edits: a bit flip, an inserted steering
// token, an erasure, a copied span, or a splice with the tail of another entry. The replay helper
// supplies the seed and announces it, and the scoped trace puts its replay line on any failure.
// Standard error goes to /dev/null for the whole replay. The target keeps one order memory across
// calls, so input order affects what each call compares.
int fuzz_push_frame(const uint8_t* data, size_t size);
}

namespace {

// Reads each directory entry as raw bytes, in the iterator's unspecified order.
std::vector<std::string> load_corpus(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(ss.str());
    }
    return out;
}

int run(const std::string& s) {
    return kelvix::dxtrade::fuzz_push_frame(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Byte-level mutations biased towards the tokens that steer the decoder.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937& rng) {
    static const std::string tokens[] = {"|",
                                         "\"",
                                         "{",
                                         "}",
                                         "[",
                                         "]",
                                         "\\",
                                         ":",
                                         ",",
                                         "0",
                                         "9",
                                         "null",
                                         "-1",
                                         "1e999",
                                         "18446744073709551616",
                                         "\xff",
                                         std::string("\0", 1),
                                         "\xEF\xBB\xBF",
                                         "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0",
                                         "\"type\"",
                                         "\"body\""};
    // Gives a uniform index in [0, n); n == 0 gives 0 instead, since n - 1 would wrap to the
    // largest size_t.
    auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) {
        // pos may equal s.size(): insert then appends, erase removes nothing, and substr gives an
        // empty tail.
        size_t pos = pick(s.size() + 1);
        switch (pick(5)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: s.insert(pos, tokens[pick(std::size(tokens))]); break;
            case 2: s.erase(pos, pick(16)); break;
            case 3: {
                size_t len = pick(32);
                // The span taken at pos is pasted at a second random place; substr clips len at
                // the end of s.
                if (pos < s.size()) s.insert(pick(s.size() + 1), s.substr(pos, len));
                break;
            }
            default: {
                const std::string& other = corpus[pick(corpus.size())];
                size_t from = pick(other.size() + 1);
                // Keeps s up to pos and replaces the rest with another entry's tail, so frames can
                // grow; the corpus is non-empty here by the assertion above.
                s = s.substr(0, pos) + other.substr(from);
            }
        }
    }
    return s;
}

TEST(FrameFuzzReplay, CorpusAndSeededMutations) {
    const char* src = std::getenv("KELVIX_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(src ? src : KELVIX_SOURCE_DIR) / "tests/corpus/dxtrade";
    auto corpus = load_corpus(dir);
    ASSERT_FALSE(corpus.empty()) << dir;

    // Rejection lines of mutated frames would flood the test log.
    fflush(stderr);
    // The original descriptor 2 is kept so that it can be restored once the mutations end.
    int saved = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    for (const auto& c : corpus) run(c);
    const auto replay = kelvix::testing::fuzz_replay(4000, 20261215);
    const uint64_t seed = replay.seeds.front();
    replay.announce(seed);
    SCOPED_TRACE(replay.replay_line(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    // The generator runs on across iterations, so one seed fixes the whole sequence of mutations.
    for (uint64_t i = 0; i < replay.iterations; ++i) run(mutate(corpus[i % corpus.size()], corpus, rng));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(devnull);
}

}  // namespace
