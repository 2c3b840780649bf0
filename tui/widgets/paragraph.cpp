/*
 * Draws styled lines into a buffer. render_line clips its area to the buffer and may right-align
 * the line. It then either writes spans up to the area's edge, or, for a too-wide line under
 * Ellipsis, stops one column short and adds a mark. render_paragraph gives each line a one-row
 * area of its own.
 */
#include "tui/widgets/paragraph.h"

#include "tui/widgets/text.h"

namespace kelvix::tui::widgets {

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const Span& s : spans) w += text_width(s.text);
    return w;
}

uint16_t render_line(Buffer& buf, const Rect& r, const Line& line, Align align, Overflow overflow) {
    const Rect area = r.intersect(buf.area());
    if (area.empty()) return area.x;
    const std::size_t w = line.width();
    uint16_t x = area.x;
    // A line as wide as the area or wider starts at the left edge, so its start stays visible;
    // width 10 and w 4 give x = area.x + 6.
    if (align == Align::Right && w < area.width) x = static_cast<uint16_t>(area.x + (area.width - w));
    // Each write is capped at the columns left, so a clipped line ends exactly at the edge.
    if (overflow == Overflow::Clip || w <= area.width) {
        for (const Span& s : line.spans) {
            if (x >= area.right()) break;
            x = buf.set_string(x, area.y, s.text, line.style.patched(s.style), static_cast<uint16_t>(area.right() - x));
        }
        return x;
    }
    // The text stops one column short of the edge (sooner when a wide character would straddle
    // it) and the mark follows it, in the colours of the span that was cut.
    const auto limit = static_cast<uint16_t>(area.right() - 1);
    Style cut = line.style;
    for (const Span& s : line.spans) {
        const std::size_t sw = text_width(s.text);
        // An empty span draws nothing and is never taken as the cut one.
        if (sw == 0) continue;
        const Style st = line.style.patched(s.style);
        // Area of 5 columns from 0: limit 4, "558.22" (6) gets 4 columns "558." and the mark lands
        // in column 4.
        if (x + sw > limit) {
            x = buf.set_string(x, area.y, s.text, st, static_cast<uint16_t>(limit - x));
            cut = st;
            break;
        }
        x = buf.set_string(x, area.y, s.text, st);
    }
    return buf.set_string(x, area.y, "…", cut, 1);
}

void render_paragraph(Buffer& buf, const Rect& r, const std::vector<Line>& lines, Align align, Overflow overflow) {
    const Rect area = r.intersect(buf.area());
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
        render_line(buf, Rect{area.x, static_cast<uint16_t>(area.y + i), area.width, 1}, lines[i], align, overflow);
    }
}

}  // namespace kelvix::tui::widgets
