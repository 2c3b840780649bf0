/*
 * Draws a single-line box around the part of an area that lies inside the buffer. It writes the
 * title over the top edge and returns the area inside the border for the content.
 */
#include "tui/widgets/block.h"

namespace kelvix::tui::widgets {

Rect Block::render(Buffer& buf, const Rect& r) const {
    const Rect a = r.intersect(buf.area());
    // Nothing is visible here, so the result is an empty rectangle at the clipped corner and the
    // caller gets an empty inside.
    if (a.empty()) return Rect{a.x, a.y, 0, 0};
    const uint16_t x0 = a.x, y0 = a.y;
    const auto x1 = static_cast<uint16_t>(a.right() - 1);
    const auto y1 = static_cast<uint16_t>(a.bottom() - 1);
    // Edges come first and the vertical bars overwrite the ends of the horizontal ones, so a 1×3
    // area shows three │. Corners replace both only at 2×2 or more.
    for (uint16_t x = x0; x <= x1; ++x) {
        buf.set_char(x, y0, U'─', border_style);
        buf.set_char(x, y1, U'─', border_style);
    }
    for (uint16_t y = y0; y <= y1; ++y) {
        buf.set_char(x0, y, U'│', border_style);
        buf.set_char(x1, y, U'│', border_style);
    }
    if (a.width >= 2 && a.height >= 2) {
        buf.set_char(x0, y0, U'┌', border_style);
        buf.set_char(x1, y0, U'┐', border_style);
        buf.set_char(x0, y1, U'└', border_style);
        buf.set_char(x1, y1, U'┘', border_style);
    }
    // The title starts one column in and is a.width - 2 wide, so it stops before the right corner.
    // Its spans patch the border style already in those cells.
    if (a.width > 2 && !title.spans.empty())
        render_line(buf, Rect{static_cast<uint16_t>(x0 + 1), y0, static_cast<uint16_t>(a.width - 2), 1}, title);
    return a.inner(1);
}

}  // namespace kelvix::tui::widgets
