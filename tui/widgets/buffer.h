// The cell buffer everything draws into: one cell per terminal column and row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/widgets/text.h"

namespace kelvix::tui::widgets {

// The 16 named colours of the terminal palette (values are palette indexes) and the
// terminal's own default.
enum class Color : int8_t {
    Default = -1,
    Black = 0,
    Red = 1,
    Green = 2,
    Yellow = 3,
    Blue = 4,
    Magenta = 5,
    Cyan = 6,
    Gray = 7,
    DarkGray = 8,
    LightRed = 9,
    LightGreen = 10,
    LightYellow = 11,
    LightBlue = 12,
    LightMagenta = 13,
    LightCyan = 14,
    White = 15,
};

// A style patch: absent colours leave the cell's colour as it is; bold only ever adds.
struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    bool bold = false;

    static Style of(Color f) { return Style{f, std::nullopt, false}; }
    static Style on(Color f, Color b) { return Style{f, b, false}; }
    Style with_bold() const {
        Style s = *this;
        s.bold = true;
        return s;
    }
    Style patched(const Style& over) const {
        return Style{over.fg ? over.fg : fg, over.bg ? over.bg : bg, bold || over.bold};
    }
    bool operator==(const Style&) const = default;
};

// A foreground colour alone, plain or bold: most of what the screen is drawn with.
inline Style fg(Color c) { return Style::of(c); }
inline Style fg_bold(Color c) { return Style::of(c).with_bold(); }

struct Rect {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;

    uint32_t area() const { return uint32_t{width} * height; }
    bool empty() const { return width == 0 || height == 0; }
    uint32_t right() const { return uint32_t{x} + width; }
    uint32_t bottom() const { return uint32_t{y} + height; }
    Rect intersect(const Rect& o) const;
    // Shrunk by `m` cells on every side (empty when too small).
    Rect inner(uint16_t m) const;
    bool operator==(const Rect&) const = default;
};

struct Cell {
    // The character drawn here; 0 marks the right half of a wide character to its left.
    char32_t ch = U' ';
    uint8_t width = 1;
    Color fg = Color::Default;
    Color bg = Color::Default;
    bool bold = false;
    // Combining marks drawn over `ch`, in text order; unused slots are 0.
    std::array<char32_t, kMaxMarksPerCell> marks{};

    void reset() { *this = Cell{}; }
    void apply(const Style& s) {
        if (s.fg) fg = *s.fg;
        if (s.bg) bg = *s.bg;
        if (s.bold) bold = true;
    }
    bool operator==(const Cell&) const = default;
};

class Buffer {
public:
    Buffer() = default;
    Buffer(uint16_t width, uint16_t height);

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    Rect area() const { return Rect{0, 0, width_, height_}; }

    const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
    Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Draws `text` from (x, y) with `style`, stopping at `max_width` columns or the buffer's
    // right edge, whichever comes first. Control characters are dropped, a combining mark goes
    // into the cell before it (see GlyphRun), invalid UTF-8 and characters without a width or
    // visible only by their width (a zero-width space) are drawn as U+FFFD; a wide character
    // that would not fit whole is not drawn. Returns the column after the last drawn cell.
    uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                        uint16_t max_width = UINT16_MAX);

    // Applies `style` to every cell of `r` (clipped to the buffer).
    void set_style(const Rect& r, const Style& style);
    // Draws one character with a style (the box-drawing symbols of a border).
    void set_char(uint16_t x, uint16_t y, char32_t ch, const Style& style);
    // Resets every cell of `r` to a blank in the default colours.
    void clear(const Rect& r);
    void clear() { clear(area()); }

    // The text picture: each row's characters (a cell's combining marks after its character),
    // rows joined by "\n" (no trailing newline).
    std::string to_string() const;
    // One row's characters.
    std::string row_text(uint16_t y) const;

private:
    std::size_t index(uint16_t x, uint16_t y) const { return std::size_t{y} * width_ + x; }
    // Puts a character of width 1 or 2 at (x, y), mending any wide character it cuts in half.
    void put(uint16_t x, uint16_t y, char32_t ch, uint8_t w, const Style& style);
    void unsplit(uint16_t x, uint16_t y);

    uint16_t width_ = 0;
    uint16_t height_ = 0;
    std::vector<Cell> cells_;
};

}  // namespace kelvix::tui::widgets
