// Text measured in terminal columns, by the C library's wcwidth as ncursesw measures it: the
// process must run under a UTF-8 character type (the terminal sets one up before the first
// frame). A character is 2 columns (East Asian wide and full-width, most emoji), 1, 0
// (combining marks and other zero-width characters), or is a control character that never
// reaches the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvix::tui::widgets {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes one UTF-8 character at `pos` and advances `pos` past it. A malformed, truncated,
// overlong or surrogate sequence yields U+FFFD and advances by one byte, so decoding always
// makes progress.
char32_t next_char(std::string_view s, std::size_t& pos);

// What a cell shows for a character and the columns it takes there.
struct Glyph {
    char32_t ch;
    int width;  // 0, 1 or 2; -1 for a control character (C0, DEL, C1), which is dropped
};

// `c` with its wcwidth; a character wcwidth gives no width (unassigned, a noncharacter) is
// shown as U+FFFD, one column.
Glyph glyph(char32_t c);

// The columns of glyph(c).
int char_width(char32_t c);

// Columns `s` takes when drawn (control characters count 0, invalid bytes count as U+FFFD).
std::size_t text_width(std::string_view s);

// Appends `c` to `out` as UTF-8 (a value outside Unicode or a surrogate becomes U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The longest prefix of `s` that fits in `max_cols` columns, cut at a character boundary.
std::string_view truncate_to_width(std::string_view s, std::size_t max_cols);

}  // namespace kelvix::tui::widgets
