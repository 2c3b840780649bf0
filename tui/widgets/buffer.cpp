/*
 * Implements the cell grid's geometry and drawing. Rectangles are clipped with intersect and
 * inner, and every character goes through put, which calls unsplit first so no wide character is
 * left with only one half. set_string decodes UTF-8 into glyphs, places each by its width and
 * hangs zero-width marks on the last drawn cell. set_char, set_style and clear work on one cell or
 * on a clipped rectangle. row_text and to_string read the grid back as text, skipping the 0 cells
 * that stand for right halves.
 */
#include "tui/widgets/buffer.h"

#include <algorithm>

#include "tui/widgets/text.h"

namespace kelvix::tui::widgets {

// The bounds are computed in 32 bits so right() and bottom() cannot wrap. With no overlap the
// result keeps the larger origin and has zero size: {0,0,3,3} with {5,5,2,2} gives {5,5,0,0}.
Rect Rect::intersect(const Rect& o) const {
    const uint32_t x0 = std::max(x, o.x);
    const uint32_t y0 = std::max(y, o.y);
    const uint32_t x1 = std::min(right(), o.right());
    const uint32_t y1 = std::min(bottom(), o.bottom());
    if (x1 <= x0 || y1 <= y0) return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), 0, 0};
    return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0),
                static_cast<uint16_t>(y1 - y0)};
}

Rect Rect::inner(uint16_t m) const {
    // Exactly 2m in a dimension still passes and yields zero size at the shifted origin: a 2×2
    // area with m 1 gives {x+1,y+1,0,0}.
    if (width < 2u * m || height < 2u * m) return Rect{x, y, 0, 0};
    return Rect{static_cast<uint16_t>(x + m), static_cast<uint16_t>(y + m), static_cast<uint16_t>(width - 2 * m),
                static_cast<uint16_t>(height - 2 * m)};
}

// Cells are stored row by row, width*height default blanks, found by index y*width+x.
Buffer::Buffer(uint16_t width, uint16_t height) : width_(width), height_(height), cells_(std::size_t{width} * height) {}

// Called before a cell is overwritten. A right half (ch 0) turns its left neighbour into a plain
// blank, and a left half (width 2) turns its right neighbour into one.
void Buffer::unsplit(uint16_t x, uint16_t y) {
    Cell& c = cells_[index(x, y)];
    if (c.ch == 0 && x > 0) {
        // Overwriting the right half of a wide character: its left half can no longer be drawn.
        Cell& head = cells_[index(x - 1, y)];
        head.ch = U' ';
        head.width = 1;
        head.marks = {};
    } else if (c.width == 2 && x + 1 < width_) {
        Cell& tail = cells_[index(x + 1, y)];
        tail.ch = U' ';
        tail.width = 1;
    }
}

void Buffer::put(uint16_t x, uint16_t y, char32_t ch, uint8_t w, const Style& style) {
    unsplit(x, y);
    // A wide character also needs its second cell mended. Callers must keep x+1 inside the row,
    // which set_string does through its limit.
    if (w == 2) unsplit(x + 1, y);
    Cell& c = cells_[index(x, y)];
    c.ch = ch;
    c.width = w;
    c.marks = {};
    c.apply(style);
    if (w == 2) {
        Cell& tail = cells_[index(x + 1, y)];
        tail.ch = 0;
        tail.width = 0;
        tail.apply(style);
    }
}

// limit is the first column not to draw into: x 3 with the default max_width on a 6-wide buffer
// gives 6.
uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style, uint16_t max_width) {
    if (y >= height_ || x >= width_) return x;
    const uint32_t limit = std::min<uint32_t>(width_, uint32_t{x} + max_width);
    uint32_t col = x;
    GlyphRun run;
    std::optional<uint32_t> last;  // the cell this text drew last, which takes its marks
    for (std::size_t pos = 0; pos < text.size();) {
        const Glyph g = run.next(next_char(text, pos));
        const int w = g.width;
        // A negative width means the glyph is not drawn and takes no column.
        if (w < 0) continue;
        if (w == 0) {
            // Also at the right edge: a mark belongs to a character already drawn.
            if (last) {
                auto& marks = cells_[index(static_cast<uint16_t>(*last), y)].marks;
                for (char32_t& m : marks) {
                    // The mark fills the first free slot. When no cell has been drawn yet, or
                    // every slot is taken, the mark is not stored.
                    if (m == 0) {
                        m = g.ch;
                        break;
                    }
                }
            }
            continue;
        }
        // A glyph that would cross the limit ends the text, so a wide character never half fits.
        // On a 5-wide row two wide characters end at column 4, and a third, needing columns 4 and
        // 5, stops the loop.
        if (col + static_cast<uint32_t>(w) > limit) break;
        put(static_cast<uint16_t>(col), y, g.ch, static_cast<uint8_t>(w), style);
        last = col;
        col += static_cast<uint32_t>(w);
    }
    // When nothing was drawn this is still x.
    return static_cast<uint16_t>(col);
}

void Buffer::set_char(uint16_t x, uint16_t y, char32_t ch, const Style& style) {
    if (x >= width_ || y >= height_) return;
    const Glyph g = glyph(ch);
    // Only width-1 glyphs are drawn. glyph() can replace the character, so unassigned U+0378
    // becomes U+FFFD, and wide or zero-width results are ignored.
    if (g.width != 1) return;
    put(x, y, g.ch, 1, style);
}

// Only colours and bold change; characters and marks stay as they are.
void Buffer::set_style(const Rect& r, const Style& style) {
    const Rect c = r.intersect(area());
    for (uint32_t yy = c.y; yy < c.bottom(); ++yy)
        for (uint32_t xx = c.x; xx < c.right(); ++xx)
            cells_[index(static_cast<uint16_t>(xx), static_cast<uint16_t>(yy))].apply(style);
}

void Buffer::clear(const Rect& r) {
    const Rect c = r.intersect(area());
    for (uint32_t yy = c.y; yy < c.bottom(); ++yy) {
        // A wide character straddling either edge of the cleared area loses its other half too.
        if (c.width > 0) {
            // unsplit must run before the reset below, while the cells inside still show which way
            // the wide character extends.
            unsplit(c.x, static_cast<uint16_t>(yy));
            unsplit(static_cast<uint16_t>(c.right() - 1), static_cast<uint16_t>(yy));
        }
        for (uint32_t xx = c.x; xx < c.right(); ++xx)
            cells_[index(static_cast<uint16_t>(xx), static_cast<uint16_t>(yy))].reset();
    }
}

std::string Buffer::row_text(uint16_t y) const {
    std::string out;
    for (uint16_t x = 0; x < width_; ++x) {
        const Cell& c = cells_[index(x, y)];
        // Right halves are skipped, so a row of wide text has fewer characters than columns.
        if (c.ch == 0) continue;
        append_utf8(out, c.ch);
        for (char32_t m : c.marks)
            if (m != 0) append_utf8(out, m);
    }
    return out;
}

// Rows are joined by a newline, with none after the last.
std::string Buffer::to_string() const {
    std::string out;
    for (uint16_t y = 0; y < height_; ++y) {
        if (y) out.push_back('\n');
        out += row_text(y);
    }
    return out;
}

}  // namespace kelvix::tui::widgets
