#include "tui/widgets/table.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvix::tui::widgets {
namespace {

Table numbers_table(int n) {
  Table t;
  t.header = Row{{Line("Name"), Line("Qty")}, Style::of(Color::Yellow).with_bold()};
  t.widths_percent = {50, 50};
  t.highlight_style = Style::on(Color::White, Color::Blue).with_bold();
  for (int i = 0; i < n; ++i)
    t.rows.push_back(Row{{Line("row" + std::to_string(i), Style::of(Color::Red)), Line(std::to_string(i * 10))}, {}});
  return t;
}

TEST(Table, ColumnsArePercentagesOfTheWidthLeftAfterOneBlankBetweenColumns) {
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

TEST(Table, LongCellsAreClippedToTheirColumn) {
  Table t;
  t.widths_percent = {30, 70};
  t.rows.push_back(Row{{Line("ABCDEFGHIJ"), Line("xyz")}, {}});
  TableState st;
  Buffer b(11, 2);
  t.render(b, b.area(), st);
  EXPECT_EQ(b.to_string(), "           \nABC xyz    ");
}

TEST(Table, SelectionIsHighlightedAndScrolledIntoView) {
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

TEST(Table, StaleOffsetAndTinyAreasAreSafe) {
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
