// Styled text: spans, lines of spans, and paragraphs of lines (no wrapping: what does not
// fit is clipped, or cut with a mark).
#pragma once

#include <string>
#include <vector>

#include "tui/widgets/buffer.h"

namespace kelvix::tui::widgets {

struct Span {
    std::string text;
    Style style;
};

struct Line {
    std::vector<Span> spans;
    // Patched under every span: a span's own colours win.
    Style style;

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}
    Line(std::string text, Style st = {}) : spans{Span{std::move(text), st}} {}

    std::size_t width() const;
};

enum class Align { Left, Right };

// What a line wider than its area shows: its first columns only, or its first columns less
// one and then "…", so that a cut figure never reads as a shorter one ("558.2" for 558.22).
enum class Overflow { Clip, Ellipsis };

// Draws one line in the first row of `area`; returns the column after the last drawn cell.
uint16_t render_line(Buffer& buf, const Rect& area, const Line& line, Align align = Align::Left,
                     Overflow overflow = Overflow::Clip);

// Draws lines top to bottom, one per row, stopping at the bottom of `area`.
void render_paragraph(Buffer& buf, const Rect& area, const std::vector<Line>& lines, Align align = Align::Left,
                      Overflow overflow = Overflow::Clip);

}  // namespace kelvix::tui::widgets
