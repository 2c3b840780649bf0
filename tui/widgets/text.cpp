#include "tui/widgets/text.h"

#include <cwchar>

#include "core/text/utf8.h"

namespace kelvix::tui::widgets {

char32_t next_char(std::string_view s, std::size_t& pos) {
    const Utf8Char c = decode_utf8(s, pos);
    if (c.len == 0) {
        ++pos;
        return REPLACEMENT_CHAR;
    }
    pos += c.len;
    return c.cp;
}

Glyph glyph(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return Glyph{c, -1};
    if (c < 0x7F) return Glyph{c, 1};
    // ncursesw places every character by wcwidth under the process's character type, so any
    // other table would put the cells after a disputed character where the terminal does not.
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    if (w > 0) return Glyph{c, w};
    if (w == 0 && is_combining_mark(c)) return Glyph{c, 0};
    // No width in the C library (unassigned, a noncharacter, a line or paragraph separator):
    // the terminal cannot place it either, so the cell shows U+FFFD, as for bytes that are no
    // UTF-8. A format character of width 0 would be placed but never seen, and "AA" U+200B "PL"
    // would read as AAPL.
    return Glyph{REPLACEMENT_CHAR, 1};
}

Glyph GlyphRun::next(char32_t c) {
    const Glyph g = glyph(c);
    if (g.width < 0) return g;
    if (g.width > 0) {
        marks_ = 0;
        return g;
    }
    if (marks_ >= 0 && marks_ < kMaxMarksPerCell) {
        ++marks_;
        return g;
    }
    marks_ = 0;
    return Glyph{REPLACEMENT_CHAR, 1};
}

int char_width(char32_t c) { return glyph(c).width; }

std::size_t text_width(std::string_view s) {
    std::size_t w = 0;
    GlyphRun run;
    for (std::size_t pos = 0; pos < s.size();) {
        const int cw = run.next(next_char(s, pos)).width;
        if (cw > 0) w += static_cast<std::size_t>(cw);
    }
    return w;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHAR;
    kelvix::append_utf8(out, c);
}

std::string_view truncate_to_width(std::string_view s, std::size_t max_cols) {
    std::size_t w = 0;
    std::size_t pos = 0;
    GlyphRun run;
    while (pos < s.size()) {
        std::size_t next = pos;
        const int cw = run.next(next_char(s, next)).width;
        const std::size_t add = cw > 0 ? static_cast<std::size_t>(cw) : 0;
        if (w + add > max_cols) break;
        w += add;
        pos = next;
    }
    return s.substr(0, pos);
}

}  // namespace kelvix::tui::widgets
