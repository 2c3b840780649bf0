#include "tui/widgets/text.h"

#include <gtest/gtest.h>

namespace kelvix::tui::widgets {
namespace {

TEST(TextWidth, CountsColumnsNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"AAPL", 4},
      {"—▌│●½×", 6},             // the screen's own symbols are one column each
      {"日本", 4},                // wide
      {"e\xCC\x81", 1},           // e + combining acute
      {"a\xE2\x80\x8B" "b", 2},   // zero-width space
      {"a\tb\x1B[0m", 5},         // controls count nothing, the rest of the sequence does
      {"\xC2\x9B", 0},            // C1 control
      {"\xFF\xC3", 2},            // two invalid bytes: two U+FFFD
      {"\xE6\x97", 2},            // a truncated wide character: one U+FFFD per byte
      {"\xF0\x9F\x98\x80", 2},    // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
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

TEST(TruncateToWidth, CutsAtCharacterBoundaries) {
  EXPECT_EQ(truncate_to_width("abcdef", 3), "abc");
  EXPECT_EQ(truncate_to_width("日本語", 3), "日");  // the second wide character would need 4
  EXPECT_EQ(truncate_to_width("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(truncate_to_width("ab", 10), "ab");
}

}  // namespace
}  // namespace kelvix::tui::widgets
