// UTF-8 decoding, validation and encoding. What to do with bytes that are not UTF-8 (replace them,
// escape them, keep them, refuse the text) is each caller's own choice; this file only tells.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvix {

// Which sequences decode_utf8 accepts.
enum class Utf8Forms {
    // RFC 3629: no over-long forms, no surrogates, nothing past U+10FFFF.
    WellFormed,
    // Any lead byte 0xC0..0xF7 followed by its number of continuation bytes, whatever value they
    // spell. For texts the user typed, where a stray sequence is kept rather than judged.
    AnyLength,
};

struct Utf8Char {
    char32_t cp = 0;
    std::size_t len = 0;  // 0: no accepted sequence starts here
};

// The character whose sequence starts at `i` (i < s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t i, Utf8Forms forms = Utf8Forms::WellFormed);

// The number of bytes, at least 1, of the invalid sequence at `i`: the longest start of a
// well-formed sequence found there (the "maximal subpart"), each of which reads as one U+FFFD.
std::size_t invalid_utf8_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The text with each maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The number of characters of `s`, counted as the bytes that are no continuation byte (an invalid
// byte counts as one character, a continuation byte as none).
std::size_t utf8_char_count(std::string_view s);

// The first `n` characters of `s`: the cut never falls before a continuation byte, so valid
// UTF-8 stays valid; other text is cut at about that many bytes.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// Decodes input that arrives a byte at a time (a terminal's keys). A sequence is judged when its
// last byte is in: an over-long form, a surrogate or a value past U+10FFFF is then dropped whole.
// A byte that cannot start a sequence is dropped; a sequence cut short by a byte that is no
// continuation byte is dropped, and that byte starts afresh.
class Utf8Stream {
public:
    // The character that `b` completes, or nothing (more bytes needed, or dropped).
    std::optional<char32_t> feed(unsigned char b);
    // Whether a sequence is part way in.
    bool pending() const { return need_ > 0; }
    // Drops a sequence part way in.
    void reset() { need_ = 0; }

private:
    char32_t cp_ = 0;
    char32_t min_ = 0;  // the smallest value the pending sequence may encode
    int need_ = 0;
};

// Appends the encoding of `cp` (at most U+10FFFF; surrogates are written as they come).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelvix
