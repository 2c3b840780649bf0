#include "tui/widgets/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/utf8_locale.h"

namespace kelvix::tui::widgets {
namespace {

using TextWidth = kelvix::testing::Utf8Test;
using TruncateToWidth = kelvix::testing::Utf8Test;

TEST_F(TextWidth, CountsColumnsNotBytes) {
    struct Case {
        std::string_view text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"AAPL", 4},
        {"—▌│●½×", 6},     // the screen's own symbols are one column each
        {"日本", 4},       // wide
        {"e\xCC\x81", 1},  // e + combining acute
        {"a\xE2\x80\x8B"
         "b",
         3},                      // zero-width space: drawn as U+FFFD
        {"a\tb\x1B[0m", 5},       // controls count nothing, the rest of the sequence does
        {"\xC2\x9B", 0},          // C1 control
        {"\xFF\xC3", 2},          // two invalid bytes: two U+FFFD
        {"\xE6\x97", 2},          // a truncated wide character: one U+FFFD per byte
        {"\xF0\x9F\x98\x80", 2},  // emoji
        {"\xE4\xB7\x80", 2},      // U+4DC0, a hexagram: wide on the terminal
        {"\xE3\x89\x88", 2},      // U+3248, a circled number on a black square: wide too
        {"\xCD\xB8", 1},          // U+0378, unassigned: drawn as U+FFFD
        {"\xE2\x80\xA8", 1},      // U+2028, line separator: drawn as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
}

// ncursesw places every character by wcwidth; a width of our own that differs on a single
// character moves every cell after it on that line.
TEST_F(TextWidth, IsTheCLibrarysWcwidthForEveryCodePoint) {
    std::vector<std::string> wrong;
    std::size_t wrong_count = 0;
    auto note = [&](char32_t c, int got, int want) {
        if (wrong_count++ < 20)
            wrong.push_back(fmt::format("U+{:04X}: {} not {}", static_cast<uint32_t>(c), got, want));
    };
    const int replacement = ::wcwidth(static_cast<wchar_t>(REPLACEMENT_CHAR));
    ASSERT_EQ(replacement, 1);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
        const int lib = ::wcwidth(static_cast<wchar_t>(c));
        const Glyph g = glyph(c);
        std::string utf8;
        append_utf8(utf8, c);
        if (control) {
            // Dropped, as the buffer always has (wcwidth says 0 for NUL, -1 for the rest).
            if (g.width != -1) note(c, g.width, -1);
            if (text_width(utf8) != 0) note(c, static_cast<int>(text_width(utf8)), 0);
        } else if (lib > 0 || (lib == 0 && is_combining_mark(c))) {
            if (g.width != lib || g.ch != c) note(c, g.width, lib);
            // Alone, a mark has no character to sit on: it takes a column as U+FFFD.
            const std::size_t alone = lib == 0 ? 1 : static_cast<std::size_t>(lib);
            if (text_width(utf8) != alone) note(c, static_cast<int>(text_width(utf8)), static_cast<int>(alone));
        } else {
            // No width in the C library, or none but no mark either: the cell shows U+FFFD and
            // takes its width.
            if (g.ch != REPLACEMENT_CHAR || g.width != replacement) note(c, g.width, replacement);
        }
    }
    EXPECT_EQ(wrong_count, 0u) << fmt::format("{}", fmt::join(wrong, "\n"));
}

// Characters of width 0: a combining mark (nonspacing, enclosing, a conjoining Hangul vowel)
// draws over the character before it; anything else of width 0 would be there without being
// seen, and is shown as U+FFFD.
TEST_F(TextWidth, ZeroWidthCharactersOtherThanMarksAreDrawnVisibly) {
    struct Case {
        char32_t c;
        bool mark;
    } cases[] = {
        {0x200B, false}, {0x200C, false},  {0x200D, false},
        {0x200E, false}, {0x200F, false},  // zero-width, marks
        {0x202A, false}, {0x202B, false},  {0x202C, false},
        {0x202D, false}, {0x202E, false},  // embeddings, overrides
        {0x2060, false}, {0x2061, false},  {0x2062, false},
        {0x2063, false}, {0x2064, false},  // joiner, invisible operators
        {0xFEFF, false}, {0x2066, false},  {0x2069, false},
        {0x061C, false}, {0x180E, false},  // BOM, isolates, marks
        {0xFE00, false}, {0xFE0F, false},  {0xE0100, false},
        {0x034F, false}, {0xE0041, false},  // selectors, joiner, tag
        {0x1160, false},                    // Hangul filler
        {0x0301, true},  {0x0323, true},   {0x20DD, true},
        {0x05B4, true},  {0x0E31, true},                     // acute, dot below, circle
        {0x1161, true},  {0xD7B0, true},   {0x1D167, true},  // Hangul vowels, above the BMP
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<uint32_t>(c.c)));
        ASSERT_EQ(::wcwidth(static_cast<wchar_t>(c.c)), 0);
        EXPECT_EQ(is_combining_mark(c.c), c.mark);
        const Glyph g = glyph(c.c);
        EXPECT_EQ(g.ch, c.mark ? c.c : REPLACEMENT_CHAR);
        EXPECT_EQ(g.width, c.mark ? 0 : 1);
        std::string text = "AA";
        append_utf8(text, c.c);
        text += "PL";
        EXPECT_EQ(text_width(text), c.mark ? 4u : 5u);
    }
}

TEST(NextChar, RejectsMalformedSequencesOneByteAtATime) {
    struct Case {
        std::string_view bytes;
        char32_t first;
        std::size_t advance;
    } cases[] = {
        {"\xC3\xA9", U'é', 2},
        {"\xC0\xAF", REPLACEMENT_CHAR, 1},          // overlong "/"
        {"\xED\xA0\x80", REPLACEMENT_CHAR, 1},      // surrogate
        {"\xF4\x90\x80\x80", REPLACEMENT_CHAR, 1},  // above U+10FFFF
        {"\xE2\x82", REPLACEMENT_CHAR, 1},          // cut short at the end
        {"\xE2(\xA1", REPLACEMENT_CHAR, 1},         // continuation missing
        {"\x80", REPLACEMENT_CHAR, 1},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(next_char(c.bytes, pos), c.first);
        EXPECT_EQ(pos, c.advance);
    }
}

TEST_F(TruncateToWidth, CutsAtCharacterBoundaries) {
    EXPECT_EQ(truncate_to_width("abcdef", 3), "abc");
    EXPECT_EQ(truncate_to_width("日本語", 3), "日");  // the second wide character would need 4
    EXPECT_EQ(truncate_to_width("e\xCC\x81x", 1), "e\xCC\x81");
    EXPECT_EQ(truncate_to_width("ab", 10), "ab");
}

}  // namespace
}  // namespace kelvix::tui::widgets
