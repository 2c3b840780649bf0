#include "tui/widgets/buffer.h"

#include <gtest/gtest.h>

#include "tests/utf8_locale.h"
#include "tui/widgets/block.h"
#include "tui/widgets/layout.h"
#include "tui/widgets/paragraph.h"
#include "tui/widgets/text.h"

namespace kelvix::tui::widgets {
namespace {

using BufferTest = kelvix::testing::Utf8Test;
using BlockTest = kelvix::testing::Utf8Test;
using Paragraph = kelvix::testing::Utf8Test;

TEST_F(BufferTest, SetStringClipsAtTheEdgeAndAtMaxWidth) {
    Buffer b(6, 2);
    EXPECT_EQ(b.set_string(3, 0, "abcdef", {}), 6);
    EXPECT_EQ(b.set_string(0, 1, "abcdef", {}, 2), 2);
    EXPECT_EQ(b.to_string(), "   abc\nab    ");
    // Outside the buffer nothing happens.
    b.set_string(9, 0, "x", {});
    b.set_string(0, 7, "x", {});
    EXPECT_EQ(b.to_string(), "   abc\nab    ");
}

TEST_F(BufferTest, WideCharactersTakeTwoCellsAndNeverHalfFit) {
    Buffer b(5, 1);
    EXPECT_EQ(b.set_string(0, 0, "日本語", {}), 4);  // the third needs columns 4 and 5
    EXPECT_EQ(b.to_string(), "日本 ");
    EXPECT_EQ(b.at(1, 0).ch, 0u);
    EXPECT_EQ(b.at(0, 0).width, 2);
    // Overwriting either half of a wide character blanks the other half.
    b.set_string(1, 0, "x", {});
    b.set_string(2, 0, "y", {});
    EXPECT_EQ(b.to_string(), " xy  ");
}

TEST_F(BufferTest, ControlCharactersNeverReachACell) {
    Buffer b(8, 1);
    b.set_string(0, 0, "a\x1B[31mbc\xFF", {});
    EXPECT_EQ(b.to_string(), "a[31mbc\xEF\xBF\xBD");
}

// What a symbol cell shows: nothing may be drawn invisibly, or "AA" + U+200B + "PL" would read
// as AAPL. A combining mark stays with its character, in that character's cell.
TEST_F(BufferTest, ZeroWidthCharactersAreMarksOnTheirCellOrVisible) {
    struct Case {
        const char* text;
        std::string picture;  // up to the text's end
        uint16_t end;         // the column after the text
    } cases[] = {
        {"AA\u200B\u200B\u200BPL", "AA\uFFFD\uFFFD\uFFFDPL", 7},  // zero-width spaces
        {"AA\u202EPL", "AA\uFFFDPL", 5},                          // a right-to-left override
        {"\uFEFFAAPL", "\uFFFDAAPL", 5},                          // a byte-order mark
        {"AAPL\u2060", "AAPL\uFFFD", 5},                          // a word joiner
        {"AAP\u0301L", "AAP\u0301L", 4},                          // an acute on the P
        {"AAPL\uFE0F", "AAPL\uFFFD", 5},                          // a variation selector draws nothing: no mark
        {"\u0301AAPL", "\uFFFDAAPL", 5},                          // a mark with no character before it
        {"e\u0323\u0302", "e\u0323\u0302", 1},                    // two marks share the cell
        {"e\u0301\u0301\u0301", "e\u0301\u0301\uFFFD", 2},        // a third takes a cell of its own
        {"\u65E5\u0301x", "\u65E5\u0301x", 3},                    // on a wide character
    };
    for (const auto& c : cases) {
        Buffer b(10, 1);
        EXPECT_EQ(b.set_string(0, 0, c.text, {}), c.end) << c.text;
        EXPECT_EQ(b.to_string(), c.picture + std::string(10 - c.end, ' ')) << c.text;
        EXPECT_EQ(text_width(c.text), c.end) << c.text;
    }
    // Drawing over a cell drops the marks it had.
    Buffer b(3, 1);
    b.set_string(0, 0, "e\u0301", {});
    b.set_string(0, 0, "x", {});
    EXPECT_EQ(b.to_string(), "x  ");
}

TEST_F(BufferTest, CharactersWithoutAWidthAreDrawnAsTheReplacementCharacter) {
    // U+0378 is unassigned and U+2028 a line separator: the C library gives them no width, so
    // neither can reach the terminal as they are.
    Buffer b(5, 1);
    EXPECT_EQ(b.set_string(0, 0,
                           "a\xCD\xB8"
                           "b\xE2\x80\xA8"
                           "c",
                           {}),
              5);
    EXPECT_EQ(b.to_string(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c");
    b.set_char(4, 0, 0x378, {});
    EXPECT_EQ(b.at(4, 0).ch, REPLACEMENT_CHAR);
}

TEST_F(BufferTest, StylesPatchAndClearResets) {
    Buffer b(3, 1);
    b.set_string(0, 0, "abc", Style::on(Color::Red, Color::Blue));
    b.set_style(Rect{1, 0, 5, 5}, Style::of(Color::White).with_bold());
    EXPECT_EQ(b.at(0, 0), (Cell{U'a', 1, Color::Red, Color::Blue, false}));
    EXPECT_EQ(b.at(1, 0), (Cell{U'b', 1, Color::White, Color::Blue, true}));
    b.clear(Rect{2, 0, 1, 1});
    EXPECT_EQ(b.at(2, 0), Cell{});
    // A clear that cuts wide characters at either edge blanks their other halves (a popup over
    // a line of wide text).
    Buffer w(6, 1);
    w.set_string(0, 0, "日本語", {});
    w.clear(Rect{1, 0, 4, 1});
    EXPECT_EQ(w.to_string(), "      ");
    EXPECT_EQ(w.at(0, 0).width, 1);
    EXPECT_EQ(w.at(5, 0).ch, U' ');
}

TEST_F(BlockTest, DrawsBoxAndTitleAndReturnsTheInside) {
    Buffer b(12, 4);
    const Block block{Line(" Title that is long "), Style::of(Color::Cyan)};
    EXPECT_EQ(block.render(b, b.area()), (Rect{1, 1, 10, 2}));
    EXPECT_EQ(b.to_string(),
              "┌ Title tha┐\n"
              "│          │\n"
              "│          │\n"
              "└──────────┘");
    EXPECT_EQ(b.at(0, 0).fg, Color::Cyan);
    EXPECT_EQ(b.at(2, 0).fg, Color::Cyan);  // a title without colours of its own takes the border's
}

TEST_F(BlockTest, TinyAreasDrawWhatFits) {
    for (uint16_t w = 0; w <= 2; ++w)
        for (uint16_t h = 0; h <= 2; ++h) {
            Buffer b(w, h);
            const Rect inner = Block{Line(" T "), {}}.render(b, b.area());
            EXPECT_TRUE(inner.empty());
        }
    Buffer b(1, 3);
    Block{}.render(b, b.area());
    EXPECT_EQ(b.to_string(), "│\n│\n│");
}

TEST_F(Paragraph, RightAlignedLineDrawsOverWhatIsThere) {
    Buffer b(10, 1);
    render_line(b, b.area(), Line(" long help text"));
    render_line(b, b.area(), Line("v1 "), Align::Right);
    EXPECT_EQ(b.to_string(), " long hv1 ");
    // Wider than the area: it starts at the left edge and is clipped.
    Buffer c(4, 1);
    render_line(c, c.area(), Line("abcdef"), Align::Right);
    EXPECT_EQ(c.to_string(), "abcd");
}

// A figure cut at its edge must read as cut: "558.2" would be taken for a price.
TEST_F(Paragraph, EllipsisMarksALineThatDoesNotFit) {
    struct Case {
        std::string_view text;
        uint16_t width;
        Align align;
        std::string_view want;
    } cases[] = {
        {"558.22", 6, Align::Left, "558.22"},
        {"558.22", 8, Align::Right, "  558.22"},
        {"558.22", 5, Align::Left, "558.…"},
        {"558.22", 4, Align::Left, "558…"},
        {"558.22", 4, Align::Right, "558…"},  // wider than the area: from its left edge
        {"558.22", 1, Align::Left, "…"},
        {"日本語", 6, Align::Left, "日本語"},
        {"日本語", 5, Align::Left, "日本…"},
        {"日本語", 4, Align::Left, "日… "},  // the second would straddle the mark's column
        {"日本語", 2, Align::Left, "… "},
        {"Cafe\xCC\x81s", 5, Align::Left, "Cafe\xCC\x81s"},  // the combining mark takes no column
        {"Cafe\xCC\x81", 4, Align::Left, "Cafe\xCC\x81"},    // nor at the right edge
        {"Cafe\xCC\x81s", 4, Align::Left, "Caf…"},
        {"a\x1B"
         "bcd",
         3, Align::Left, "ab…"},  // controls take no column either
    };
    for (const auto& c : cases) {
        Buffer b(c.width, 1);
        render_line(b, b.area(), Line(std::string(c.text)), c.align, Overflow::Ellipsis);
        EXPECT_EQ(b.to_string(), c.want) << c.text << " in " << c.width;
    }
    Buffer none(0, 1);
    EXPECT_EQ(render_line(none, none.area(), Line("558.22"), Align::Left, Overflow::Ellipsis), 0);

    // Across spans the mark takes the colours of the span it cuts, even when the cut falls
    // exactly between two spans.
    const Line figures({{"Bid ", Style::of(Color::DarkGray)},
                        {"558.21", Style::of(Color::Green)},
                        {" Ask ", Style::of(Color::DarkGray)},
                        {"558.22", Style::of(Color::Red)}});
    Buffer b(13, 1);
    EXPECT_EQ(render_line(b, b.area(), figures, Align::Left, Overflow::Ellipsis), 13);
    EXPECT_EQ(b.to_string(), "Bid 558.21 A…");
    EXPECT_EQ(b.at(12, 0).fg, Color::DarkGray);
    Buffer edge(11, 1);
    render_line(edge, edge.area(), figures, Align::Left, Overflow::Ellipsis);
    EXPECT_EQ(edge.to_string(), "Bid 558.21…");
    EXPECT_EQ(edge.at(10, 0).fg, Color::DarkGray);
    Buffer price(17, 1);
    render_line(price, price.area(), figures, Align::Left, Overflow::Ellipsis);
    EXPECT_EQ(price.to_string(), "Bid 558.21 Ask 5…");
    EXPECT_EQ(price.at(16, 0).fg, Color::Red);
    // Clipping stays the default for the lines that ask for nothing else.
    Buffer clipped(5, 1);
    render_line(clipped, clipped.area(), Line("558.22"));
    EXPECT_EQ(clipped.to_string(), "558.2");
}

TEST(Layout, SplitsByLengthMinAndPercentage) {
    const std::vector<Constraint> screen = {Constraint::length(1), Constraint::length(4), Constraint::length(1),
                                            Constraint::min(6), Constraint::length(1)};
    struct Case {
        uint16_t total;
        std::vector<uint16_t> sizes;
    } cases[] = {
        {24, {1, 4, 1, 17, 1}}, {13, {1, 4, 1, 6, 1}}, {10, {1, 4, 1, 3, 1}},  // the flexible row gives way first
        {5, {1, 4, 0, 0, 0}},   {0, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_sizes(c.total, screen), c.sizes) << c.total;

    const std::vector<Constraint> tables = {Constraint::percentage(40), Constraint::percentage(60)};
    EXPECT_EQ(split_sizes(17, tables), (std::vector<uint16_t>{7, 10}));
    EXPECT_EQ(split_sizes(1, tables), (std::vector<uint16_t>{0, 1}));

    const auto rects = split(Rect{2, 3, 10, 17}, Direction::Vertical, tables);
    EXPECT_EQ(rects[0], (Rect{2, 3, 10, 7}));
    EXPECT_EQ(rects[1], (Rect{2, 10, 10, 10}));
    const auto cols = split(Rect{2, 3, 10, 5}, Direction::Horizontal, tables);
    EXPECT_EQ(cols[1], (Rect{6, 3, 6, 5}));
}

TEST(PopupRect, CentresOrTakesTheWholeArea) {
    const Rect area{0, 0, 80, 24};
    EXPECT_EQ(popup_rect(50, 7, area), (Rect{15, 8, 50, 7}));
    EXPECT_EQ(popup_rect(51, 8, area), (Rect{14, 8, 51, 8}));  // halves round down
    EXPECT_EQ(popup_rect(100, 30, area), area);
    EXPECT_EQ(popup_rect(10, 4, Rect{5, 5, 11, 5}), (Rect{5, 5, 10, 4}));
}

}  // namespace
}  // namespace kelvix::tui::widgets
