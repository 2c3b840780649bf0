#include "tui/widgets/buffer.h"

#include <gtest/gtest.h>

#include "tui/widgets/block.h"
#include "tui/widgets/layout.h"
#include "tui/widgets/paragraph.h"

namespace kelvix::tui::widgets {
namespace {

TEST(Buffer, SetStringClipsAtTheEdgeAndAtMaxWidth) {
  Buffer b(6, 2);
  EXPECT_EQ(b.set_string(3, 0, "abcdef", {}), 6);
  EXPECT_EQ(b.set_string(0, 1, "abcdef", {}, 2), 2);
  EXPECT_EQ(b.to_string(), "   abc\nab    ");
  // Outside the buffer nothing happens.
  b.set_string(9, 0, "x", {});
  b.set_string(0, 7, "x", {});
  EXPECT_EQ(b.to_string(), "   abc\nab    ");
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverHalfFit) {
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

TEST(Buffer, ControlAndZeroWidthCharactersNeverReachACell) {
  Buffer b(8, 1);
  b.set_string(0, 0, "a\x1B[31mb\xE2\x80\x8B" "c\xFF", {});
  EXPECT_EQ(b.to_string(), "a[31mbc\xEF\xBF\xBD");
}

TEST(Buffer, StylesPatchAndClearResets) {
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

TEST(Block, DrawsBoxAndTitleAndReturnsTheInside) {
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

TEST(Block, TinyAreasDrawWhatFits) {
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

TEST(Paragraph, RightAlignedLineDrawsOverWhatIsThere) {
  Buffer b(10, 1);
  render_line(b, b.area(), Line(" long help text"));
  render_line(b, b.area(), Line("v1 "), Align::Right);
  EXPECT_EQ(b.to_string(), " long hv1 ");
  // Wider than the area: it starts at the left edge and is clipped.
  Buffer c(4, 1);
  render_line(c, c.area(), Line("abcdef"), Align::Right);
  EXPECT_EQ(c.to_string(), "abcd");
}

TEST(Layout, SplitsByLengthMinAndPercentage) {
  const std::vector<Constraint> screen = {Constraint::length(1), Constraint::length(4), Constraint::length(1),
                                          Constraint::min(6), Constraint::length(1)};
  struct Case {
    uint16_t total;
    std::vector<uint16_t> sizes;
  } cases[] = {
      {24, {1, 4, 1, 17, 1}},
      {13, {1, 4, 1, 6, 1}},
      {10, {1, 4, 1, 3, 1}},  // the flexible row gives way first
      {5, {1, 4, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0}},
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
