#include "tui/widgets/table.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/utf8_locale.h"
#include "tui/widgets/block.h"

namespace kelvix::tui::widgets {
namespace {

using TableTest = kelvix::testing::Utf8Test;

Table numbers_table(int n) {
    Table t;
    t.header = Row{{Line("Name"), Line("Qty")}, Style::of(Color::Yellow).with_bold()};
    t.widths_percent = {50, 50};
    t.highlight_style = Style::on(Color::White, Color::Blue).with_bold();
    for (int i = 0; i < n; ++i)
        t.rows.push_back(
            Row{{Line("row" + std::to_string(i), Style::of(Color::Red)), Line(std::to_string(i * 10))}, {}});
    return t;
}

TEST_F(TableTest, ColumnsArePercentagesOfTheWidthLeftAfterOneBlankBetweenColumns) {
    Table t = numbers_table(2);
    EXPECT_EQ(t.column_widths(11), (std::vector<uint16_t>{5, 5}));
    TableState st;
    Buffer b(11, 3);
    t.render(b, b.area(), st);
    EXPECT_EQ(b.to_string(),
              "Name  Qty  \n"
              "row0  0    \n"
              "row1  10   ");
    EXPECT_EQ(b.at(0, 0).fg, Color::Yellow);
    EXPECT_TRUE(b.at(0, 0).bold);
    EXPECT_EQ(b.at(0, 1).fg, Color::Red);
}

TEST_F(TableTest, LongCellsAreCutWithAMarkInTheirColumn) {
    Table t;
    t.widths_percent = {30, 70};
    t.rows.push_back(Row{{Line("ABCDEFGHIJ"), Line("xyz")}, {}});
    TableState st;
    Buffer b(11, 2);
    t.render(b, b.area(), st);
    EXPECT_EQ(b.to_string(), "           \nAB… xyz    ");
}

// A limit of 558.22 in a column one short must not read as 558.2; header cells, wide
// characters and the selection bar follow the same rule.
TEST_F(TableTest, CutFiguresAndSymbolsNeverReadAsOthers) {
    Table t;
    t.header = Row{{Line("Symbol"), Line("Limit"), Line("Qty")}, {}};
    t.widths_percent = {40, 30, 30};
    t.highlight_style = Style::on(Color::White, Color::Blue);
    t.rows = {
        Row{{Line("AAPL"), Line("558.22", Style::of(Color::Green)), Line("100")}, {}},
        Row{{Line("ESZ6-CME"), Line("6172.84"), Line("2")}, {}},
        Row{{Line("株式会社"), Line("12.5"), Line("1")}, {}},
    };
    TableState st;
    st.selected = 0;
    Buffer b(19, 4);  // columns of 6, 5 and 5
    t.render(b, b.area(), st);
    EXPECT_EQ(b.to_string(), R"(Symbol Limit Qty   
AAPL   558.… 100   
ESZ6-… 6172… 2     
株式…  12.5  1     )");
    EXPECT_EQ(b.at(11, 1).fg, Color::White);  // the mark is part of the selected row
    EXPECT_EQ(b.at(11, 1).bg, Color::Blue);
    EXPECT_EQ(b.at(11, 2).fg, Color::Default);
}

// The terminal places characters by wcwidth: a hexagram (U+4DC0) or an emoji is two columns
// there, a combining mark none. Measured otherwise, every cell after one of them and the box
// around the table would be drawn where the terminal does not put them.
TEST_F(TableTest, WideAndCombiningCharactersKeepTheBordersAligned) {
    Table t;
    t.header = Row{{Line("Symbol"), Line("Account"), Line("Last")}, {}};
    t.widths_percent = {40, 40, 20};
    t.rows = {
        Row{{Line("䷀䷁"), Line("Café"), Line("1.5")}, {}},
        Row{{Line("📈AAPL"), Line("Cafe\xCC\x81 ㉈"), Line("2.25")}, {}},
        Row{{Line("ＡＢＣＤＥ"), Line("口座番号"), Line("3")}, {}},
    };
    Buffer b(24, 6);
    const Rect inner = Block{Line(" 表 "), {}}.render(b, b.area());
    TableState st;
    t.render(b, inner, st);
    EXPECT_EQ(b.to_string(), R"(┌ 表 ──────────────────┐
│Symbol   Account  Last│
│䷀䷁     Café     1.5 │
│📈AAPL   Café ㉈  2.25│
│ＡＢＣ…  口座番号 3   │
└──────────────────────┘)");
    for (uint16_t y = 1; y < 5; ++y) EXPECT_EQ(b.at(23, y).ch, U'│') << y;
}

TEST_F(TableTest, SelectionIsHighlightedAndScrolledIntoView) {
    Table t = numbers_table(6);
    TableState st;
    st.selected = 4;
    Buffer b(11, 3);  // header + two visible rows
    t.render(b, b.area(), st);
    EXPECT_EQ(st.offset, 3u);
    EXPECT_EQ(b.to_string(),
              "Name  Qty  \n"
              "row3  30   \n"
              "row4  40   ");
    for (uint16_t x = 0; x < 11; ++x) {
        EXPECT_EQ(b.at(x, 2).fg, Color::White);  // the highlight wins over the cells' colours
        EXPECT_EQ(b.at(x, 2).bg, Color::Blue);
    }
    EXPECT_EQ(b.at(0, 1).bg, Color::Default);

    // Moving up inside the visible rows keeps the offset; above them scrolls.
    st.selected = 3;
    t.render(b, b.area(), st);
    EXPECT_EQ(st.offset, 3u);
    st.selected = 0;
    t.render(b, b.area(), st);
    EXPECT_EQ(st.offset, 0u);
}

TEST_F(TableTest, StaleOffsetAndTinyAreasAreSafe) {
    Table t = numbers_table(2);
    TableState st;
    st.offset = 50;  // rows went away
    Buffer b(11, 4);
    t.render(b, b.area(), st);
    EXPECT_EQ(st.offset, 1u);
    for (uint16_t w = 0; w < 3; ++w)
        for (uint16_t h = 0; h < 3; ++h) {
            Buffer tiny(w, h);
            TableState s2;
            s2.selected = 1;
            t.render(tiny, tiny.area(), s2);
        }
}

}  // namespace
}  // namespace kelvix::tui::widgets
