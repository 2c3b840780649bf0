// Random-input driver for the key decoder. Two attacks:
//  - random bytes (biased towards ESC, '[', digits and ';' so that sequences form, and towards
//    the paste markers): the decoder must never crash, never report a control character as a
//    typed or pasted one, never let a paste carry more than its bound, emit at most one event
//    per input byte, and be back in step after an input pause (and, inside a paste, once the
//    caller gives up on its end marker);
//  - random streams of whole key sequences, known and unknown, and of bracketed pastes holding
//    line breaks, ESC, key sequences, a nested start marker, the start of an end marker, up to
//    thousands of characters: the events must come out exactly as the model says, no byte of a
//    swallowed sequence may type anything, and no pasted byte may ever come out as a key.
// Run as a program: keys_fuzz [iterations] [seed]. The replay test runs a bounded number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.h"
#include "tui/keys.h"

namespace kelvix::tui::keys_fuzz {

namespace {

bool valid_paste(const std::string& text) {
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8(text, pos);
        if (c.len == 0) return false;
        pos += c.len;
        if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp < 0xA0) || c.cp == 0x2028 || c.cp == 0x2029) return false;
        ++chars;
    }
    return chars <= kMaxPasteChars;
}

bool valid_key(const KeyEvent& k) {
    if (k.mods & ~(MOD_SHIFT | MOD_CONTROL | MOD_ALT)) return false;
    switch (k.code) {
        case KeyCode::Char:
            if (k.ch < 0x20 || k.ch == 0x7F || (k.ch >= 0x80 && k.ch < 0xA0)) return false;
            if (k.ch > 0x10FFFF || (k.ch >= 0xD800 && k.ch <= 0xDFFF)) return false;
            return k.fn == 0;
        case KeyCode::F: return k.fn >= 1 && k.fn <= 63 && k.ch == 0;
        case KeyCode::Unknown: return false;  // the decoder swallows what it cannot name instead of reporting it
        default: return k.ch == 0 && k.fn == 0;
    }
}

std::string describe_all(const std::vector<TermEvent>& evs) {
    std::string s;
    for (const auto& e : evs) {
        if (e.is_key()) s += describe(e.key);
        else if (e.is_paste()) s += "<paste:" + e.text + ">";
        else s += "<resize>";
        s += " ";
    }
    return s;
}

std::vector<TermEvent> drain(KeyDecoder& d) {
    std::vector<TermEvent> out;
    while (d.has_event()) out.push_back(d.next());
    return out;
}

}  // namespace

std::string check_random_bytes(std::string_view bytes, std::size_t split_at) {
    KeyDecoder d;
    split_at = split_at > bytes.size() ? bytes.size() : split_at;
    d.feed_bytes(bytes.substr(0, split_at));
    d.feed_bytes(bytes.substr(split_at));
    d.idle();
    // A paste outlives a pause; the terminal gives up on its end marker after a while.
    if (d.in_paste()) d.end_paste();
    if (d.pending()) return "input still pending after an input pause";
    const auto evs = drain(d);
    if (evs.size() > bytes.size() + 1) return "more keys than input bytes: " + describe_all(evs);
    for (const auto& e : evs) {
        if (e.is_paste() && valid_paste(e.text)) continue;
        if (!e.is_key() || !valid_key(e.key)) return "invalid event: " + describe_all(evs);
    }
    // Back in step: a known sequence now decodes as itself.
    d.feed_bytes("\x1B[1;2A");
    d.idle();
    const auto after = drain(d);
    if (after.size() != 1 || describe(after[0].key) != "Shift+Up")
        return "out of step afterwards: " + describe_all(after);
    return {};
}

std::string check_token_stream(uint64_t seed) {
    std::mt19937_64 rng(seed);
    struct Token {
        const char* bytes;
        const char* key;  // nullptr: swallowed
    };
    static constexpr Token kTokens[] = {
        {"a", "a"},
        {"Z", "Shift+Z"},
        {"5", "5"},
        {"[", "["},
        {";", ";"},
        {"O", "Shift+O"},
        {"\r", "Enter"},
        {"\t", "Tab"},
        {"\x7F", "Backspace"},
        {"\x02", "Ctrl+b"},
        {"\xC3\xA9", "é"},
        {"\xE6\x97\xA5", "日"},
        {"\x1B[A", "Up"},
        {"\x1B[1;2A", "Shift+Up"},
        {"\x1B[1;5B", "Ctrl+Down"},
        {"\x1BOD", "Left"},
        {"\x1B[6~", "PageDown"},
        {"\x1B[Z", "Shift+BackTab"},
        {"\x1B"
         "q",
         "Alt+q"},
        {"\x1BOQ", "F2"},
        {"\x1B[1;2X", nullptr},
        {"\x1B[<35;1;1M", nullptr},
        {"\x1B[?25h", nullptr},
        {"\x1B[201~", nullptr},
        {"\x1B[O", nullptr},
        {"\x1BO~", nullptr},
        {"\x1B[99;7;1;2;3~", nullptr},
        {"\x1B[200~Nice!\x1B[201~", "<paste:Nice!>"},
        {"\x1B[200~\x1B[201~", "<paste:>"},
    };
    constexpr std::size_t n = sizeof kTokens / sizeof kTokens[0];
    // What a paste may hold: text, controls, whole key sequences, a nested start marker and the
    // beginnings of an end marker. No piece and no pair of pieces spells the end marker itself.
    static constexpr struct {
        const char* bytes;
        const char* kept;
    } kPasted[] = {
        {"x", "x"},
        {"Q", "Q"},
        {"7", "7"},
        {"é", "é"},
        {"日", "日"},
        {"\r", ""},
        {"\n", ""},
        {"\t", ""},
        {"\x7F", ""},
        {"\x03", ""},
        {"\x1B", ""},
        {"\x1B[A", "[A"},
        {"\x1B[2", "[2"},
        {"\x1B[20", "[20"},
        {"\x1B[201", "[201"},
        {"[200~", "[200~"},
        {"\x1B[200~", "[200~"},
        {"\xC2\x85", ""},
        {"\xE2\x80\xA8", ""},
        {"!", "!"},
    };
    constexpr std::size_t np = sizeof kPasted / sizeof kPasted[0];
    std::string input;
    std::string want;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
        if (rng() % 8 == 0) {
            // A paste of a few pieces, or of thousands: only its first characters are kept.
            const std::size_t pieces = rng() % 4 == 0 ? rng() % 3000 : rng() % 12;
            std::string kept;
            std::size_t kept_chars = 0;
            input += "\x1B[200~";
            for (std::size_t p = 0; p < pieces; ++p) {
                const auto& piece = kPasted[rng() % np];
                input += piece.bytes;
                for (std::size_t pos = 0; piece.kept[pos] != '\0';) {
                    const Utf8Char c = decode_utf8(piece.kept, pos);
                    if (kept_chars < kMaxPasteChars) {
                        kept.append(piece.kept + pos, c.len);
                        ++kept_chars;
                    }
                    pos += c.len;
                }
            }
            input += "\x1B[201~";
            want += "<paste:" + kept + "> ";
            continue;
        }
        const Token& t = kTokens[rng() % n];
        input += t.bytes;
        if (t.key) want += std::string(t.key) + " ";
    }
    const bool trailing_esc = rng() % 4 == 0;
    if (trailing_esc) {
        input += "\x1B";
        want += "Esc ";
    }
    // Feed in random chunks, as reads from a terminal arrive.
    KeyDecoder d;
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t len = 1 + rng() % 7;
        d.feed_bytes(std::string_view(input).substr(pos, len));
        pos += len;
        // A pause inside a paste (a slow link) must not end it.
        if (d.in_paste() && rng() % 3 == 0) d.idle();
    }
    d.idle();
    const std::string got = describe_all(drain(d));
    if (got != want) return "seed " + std::to_string(seed) + ": want [" + want + "] got [" + got + "]";
    return {};
}

std::string random_input(std::mt19937_64& rng) {
    static constexpr char kBias[] = "\x1B\x1B\x1B[[[O;;;0123456789~ABCDHFPZu<?\r\t\x7F\xC2\x9B\xE2\x96\xB2\xFF\x80";
    std::string s;
    const std::size_t len = rng() % 64;
    for (std::size_t i = 0; i < len; ++i) {
        const uint64_t pick = rng() % 16;
        if (pick == 0) s += "\x1B[200~";
        else if (pick == 1) s += "\x1B[201~";
        else if (pick < 6) s.push_back(static_cast<char>(rng() & 0xFF));
        else s.push_back(kBias[rng() % (sizeof kBias - 1)]);
    }
    return s;
}

// Runs `iterations` rounds of both attacks; returns the first failure, or empty.
std::string run(uint64_t iterations, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < iterations; ++i) {
        const std::string bytes = random_input(rng);
        if (auto e = check_random_bytes(bytes, rng() % (bytes.size() + 1)); !e.empty()) {
            std::string hex;
            for (unsigned char c : bytes) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02x", c);
                hex += buf;
            }
            return e + " (bytes " + hex + ")";
        }
        if (auto e = check_token_stream(rng()); !e.empty()) return e;
    }
    return {};
}

}  // namespace kelvix::tui::keys_fuzz

#ifndef KELVIX_KEYS_FUZZ_NO_MAIN
int main(int argc, char** argv) {
    const uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    const std::string failure = kelvix::tui::keys_fuzz::run(iterations, seed);
    if (!failure.empty()) {
        std::fprintf(stderr, "keys_fuzz: %s\n", failure.c_str());
        return 1;
    }
    std::printf("keys_fuzz: %llu rounds, seed %llu: ok\n", static_cast<unsigned long long>(iterations),
                static_cast<unsigned long long>(seed));
    return 0;
}
#endif
