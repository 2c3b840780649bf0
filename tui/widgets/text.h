// Text measured in terminal columns, by the C library's wcwidth as ncursesw measures it: the
// process must run under a UTF-8 character type (the terminal sets one up before the first
// frame). A character is 2 columns (East Asian wide and full-width, most emoji), 1, 0 (a
// combining mark, drawn in the cell of the character before it), or is a control character
// that never reaches the screen. Nothing else is drawn invisibly: a zero-width character that
// is no combining mark (a zero-width space, a direction override) would make two different
// texts look the same, so it is drawn as U+FFFD like a character the terminal cannot show.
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

// The most combining marks one cell holds; a further mark takes a cell of its own, as U+FFFD.
inline constexpr int kMaxMarksPerCell = 2;

// What a cell shows for a character and the columns it takes there.
struct Glyph {
    char32_t ch;
    int width;  // 0 (a combining mark), 1 or 2; -1 for a control character (C0, DEL, C1), which is dropped
};

// `c` with its wcwidth; a character wcwidth gives no width (unassigned, a noncharacter) and a
// zero-width one that is no combining mark (a format character) are shown as U+FFFD, one column.
Glyph glyph(char32_t c);

// A nonspacing or enclosing mark that draws over the character before it (a default-ignorable
// one, such as a variation selector, is not one: it draws nothing).
bool is_combining_mark(char32_t c);

// Places the characters of one text in turn: a combining mark goes into the cell of the
// character before it, up to kMaxMarksPerCell; a mark with no such cell (the text starts with
// it, or the cell is full) is drawn as U+FFFD in a column of its own.
class GlyphRun {
public:
    // The glyph for the next character; width 0 means "a mark on the previous cell".
    Glyph next(char32_t c);

private:
    int marks_ = -1;  // marks on the last cell drawn, -1 before any
};

// The columns of glyph(c).
int char_width(char32_t c);

// Columns `s` takes when drawn (control characters count 0, invalid bytes count as U+FFFD).
std::size_t text_width(std::string_view s);

// Appends `c` to `out` as UTF-8 (a value outside Unicode or a surrogate becomes U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The longest prefix of `s` that fits in `max_cols` columns, cut at a character boundary.
std::string_view truncate_to_width(std::string_view s, std::size_t max_cols);

}  // namespace kelvix::tui::widgets
