/*
 * Turns column percentages into widths and draws the header and the visible rows cell by cell,
 * cutting long cells with a mark. table_window scrolls the state and picks the rows to show. The
 * highlight goes on the selected row last.
 */
#include "tui/widgets/table.h"

#include <algorithm>

namespace kelvix::tui::widgets {

std::vector<uint16_t> Table::column_widths(uint16_t width) const {
    const std::size_t n = widths_percent.size();
    std::vector<uint16_t> out(n, 0);
    if (n == 0) return out;
    const uint32_t gaps = static_cast<uint32_t>(n - 1);
    // Width 11 with two columns: one gap, 10 left, 50% each gives 5. Each share is capped at 100%
    // and rounded down.
    const uint32_t avail = width > gaps ? width - gaps : 0;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint16_t>(avail * std::min<uint32_t>(widths_percent[i], 100) / 100);
    return out;
}

namespace {

void render_row(Buffer& buf, const Rect& line, const Row& row, const std::vector<uint16_t>& widths) {
    buf.set_style(line, row.style);
    uint32_t x = line.x;
    for (std::size_t i = 0; i < widths.size() && x < line.right(); ++i) {
        // The last column reached is narrowed to what remains of the line.
        const auto w = static_cast<uint16_t>(std::min<uint32_t>(widths[i], line.right() - x));
        if (i < row.cells.size() && w > 0) {
            Line cell = row.cells[i];
            cell.style = row.style.patched(cell.style);
            render_line(buf, Rect{static_cast<uint16_t>(x), line.y, w, 1}, cell, Align::Left, Overflow::Ellipsis);
        }
        // Advances by the column's full width plus the gap; the loop test stops once past the
        // right edge.
        x += widths[i] + 1u;
    }
}

}  // namespace

TableWindow table_window(const Rect& area, std::size_t rows, const TableState& scrolled) {
    TableWindow w;
    if (area.empty()) return w;
    // The area is not empty here, so height is at least 1 and this cannot wrap.
    const std::size_t visible = area.height - 1u;  // under the header
    if (visible == 0 || rows == 0) {
        scrolled.offset = 0;
        return w;
    }
    scrolled.scroll_into_view(rows, visible);
    w.first = scrolled.offset;
    w.count = std::min(visible, rows - w.first);
    // The selection becomes an index within the window: selected 4 at offset 3 gives 1.
    if (scrolled.selected && *scrolled.selected >= w.first && *scrolled.selected < w.first + w.count)
        w.state.selected = *scrolled.selected - w.first;
    return w;
}

void Table::render(Buffer& buf, const Rect& r, const TableState& state) const {
    const Rect area = r.intersect(buf.area());
    if (area.empty()) return;
    const auto widths = column_widths(area.width);
    // The header is drawn even when there are no rows to show.
    render_row(buf, Rect{area.x, area.y, area.width, 1}, header, widths);
    const TableWindow w = table_window(area, rows.size(), state);
    for (std::size_t i = 0; i < w.count; ++i) {
        const Rect line{area.x, static_cast<uint16_t>(area.y + 1 + i), area.width, 1};
        render_row(buf, line, rows[w.first + i], widths);
        // Applied after the cells so the highlight wins over their colours.
        if (w.state.selected == i) buf.set_style(line, highlight_style);
    }
}

}  // namespace kelvix::tui::widgets
