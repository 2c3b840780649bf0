/*
 * Tests the UTF-8 helpers against hand-built byte strings. It covers strict and lenient decoding
 * side by side, maximal-subpart lengths and replacement, and encode-then-decode round trips. It
 * also covers the byte-at-a-time stream, character counting and prefix cutting. Each table loop
 * streams the input on failure so the failing case can be told apart.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kelvix {
namespace {

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    struct Case {
        std::string in;
        char32_t cp;
        std::size_t len;      // as WellFormed reads it
        std::size_t any_len;  // as AnyLength reads it
        // Set only where the strict decoder refuses the input; it is then the byte count of the
        // first maximal subpart.
        std::size_t invalid;  // invalid_utf8_length, where len is 0
    } cases[] = {
        {"a", U'a', 1, 1, 0},
        {"\xc3\xa9", 0xE9, 2, 2, 0},
        {"\xe2\x82\xac", 0x20AC, 3, 3, 0},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, 4, 0},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, 4, 0},
        {"\xc1\x81", 0x41, 0, 2, 1},              // over-long
        {"\xe0\x80\xa0", 0x20, 0, 3, 1},          // over-long
        {"\xed\xa0\x80", 0xD800, 0, 3, 1},        // surrogate
        {"\xf4\x90\x80\x80", 0x110000, 0, 4, 1},  // past U+10FFFF
        {"\xe2\x82", 0, 0, 0, 2},                 // cut short
        {"\xf0\x9f\x98(", 0, 0, 0, 3},            // no third continuation byte
        {"\x80", 0, 0, 0, 1},
        {"\xf8\x80\x80\x80\x80", 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        auto strict = decode_utf8(c.in, 0);
        EXPECT_EQ(strict.len, c.len) << c.in;
        if (c.len) {
            EXPECT_EQ(strict.cp, c.cp) << c.in;
        } else {
            EXPECT_EQ(invalid_utf8_length(c.in, 0), c.invalid) << c.in;
        }
        auto any = decode_utf8(c.in, 0, Utf8Forms::AnyLength);
        EXPECT_EQ(any.len, c.any_len) << c.in;
        if (c.any_len) {
            EXPECT_EQ(any.cp, c.cp) << c.in;
        }
        // Every input holds at most one sequence, so the text is valid exactly when the strict
        // read takes all of it: E2 82 reads 0 of its 2 bytes.
        EXPECT_EQ(is_valid_utf8(c.in), c.len == c.in.size()) << c.in;
    }
}

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xc3", "caf\xef\xbf\xbd"},
        {"\xe2\x82(", "\xef\xbf\xbd("},
        {"\xc1\x81", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"", ""},
    };
    // C1 81 yields two replacements because C1 never leads a sequence and 81 is then a lone
    // continuation byte.
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.want) << c.in;
}

TEST(Utf8, EncodesAndDecodesBack) {
    // The values sit on both sides of each boundary between encoding lengths, where a wrong branch
    // in append_utf8 would show as a length mismatch.
    for (char32_t cp : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, cp);
        auto d = decode_utf8(s, 0);
        EXPECT_EQ(d.cp, cp);
        EXPECT_EQ(d.len, s.size());
    }
}

TEST(Utf8, StreamKeepsWhatTheWholeTextDecoderAccepts) {
    // The stream judges a sequence once it is complete; what it drops, it drops whole.
    struct Case {
        std::string in;
        std::u32string want;
    };
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x96\xB2\xF0\x9F\x98\x80", U"a\u00E9\u25B2\U0001F600"},
        {"\xC0\xAFx", U"x"},          // C0 never starts a sequence; AF is a stray continuation
        {"\xE0\x80\x80y", U"y"},      // over-long, dropped after its third byte
        {"\xED\xA0\x80z", U"z"},      // surrogate
        {"\xF4\x90\x80\x80!", U"!"},  // past U+10FFFF
        {"\xE2\x96(", U"("},          // cut short: the byte that cut it counts
        {"\xF5\xFF\x80", U""},
    };
    for (const auto& c : cases) {
        Utf8Stream st;
        std::u32string got;
        for (unsigned char b : c.in)
            if (auto cp = st.feed(b)) got += *cp;
        EXPECT_EQ(got, c.want) << c.in;
        // Each input ends on a finished or dropped sequence, so no state may remain.
        EXPECT_FALSE(st.pending()) << c.in;
    }
    Utf8Stream st;
    // 0xE2 expects two more bytes, so the stream stays pending until reset clears it.
    st.feed(0xE2);
    EXPECT_TRUE(st.pending());
    st.reset();
    EXPECT_EQ(st.feed('a'), U'a');
    // The 'a', the two-byte and three-byte characters and the stray FF count one each, for 4.
    EXPECT_EQ(utf8_char_count("a\xC3\xA9\xE2\x96\xB2\xFF"), 4U);
}

TEST(Utf8, PrefixCutsBetweenCharacters) {
    struct Case {
        std::string_view in;
        std::size_t n;
        std::string_view want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"abc", 2, "ab"},
             {"abc", 5, "abc"},
             {"abc", 0, ""},
             {"\xC3\xA9\xE2\x96\xB2z", 2, "\xC3\xA9\xE2\x96\xB2"},
             {"a\xE2\x96\xB2", 1, "a"},
             // Continuation bytes go with whatever byte comes before them.
             {"\x80\x80"
              "a",
              1, "\x80\x80"},
             {"\xFF\xFF"
              "a",
              2, "\xFF\xFF"},
         }) {
        EXPECT_EQ(utf8_prefix(c.in, c.n), c.want) << c.in << " " << c.n;
        // Prefixes of valid text must stay valid; for invalid input the check is skipped.
        EXPECT_TRUE(!is_valid_utf8(c.in) || is_valid_utf8(utf8_prefix(c.in, c.n))) << c.in;
    }
}

}  // namespace
}  // namespace kelvix
