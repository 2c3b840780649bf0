#include "tui/widgets/table.h"

#include <algorithm>

namespace kelvix::tui::widgets {

std::vector<uint16_t> Table::column_widths(uint16_t width) const {
    const std::size_t n = widths_percent.size();
    std::vector<uint16_t> out(n, 0);
    if (n == 0) return out;
    const uint32_t gaps = static_cast<uint32_t>(n - 1);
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
        const auto w = static_cast<uint16_t>(std::min<uint32_t>(widths[i], line.right() - x));
        if (i < row.cells.size() && w > 0) {
            Line cell = row.cells[i];
            cell.style = row.style.patched(cell.style);
            render_line(buf, Rect{static_cast<uint16_t>(x), line.y, w, 1}, cell, Align::Left, Overflow::Ellipsis);
        }
        x += widths[i] + 1u;
    }
}

}  // namespace

void Table::render(Buffer& buf, const Rect& r, const TableState& state) const {
    const Rect area = r.intersect(buf.area());
    if (area.empty()) return;
    const auto widths = column_widths(area.width);
    render_row(buf, Rect{area.x, area.y, area.width, 1}, header, widths);
    const std::size_t visible = area.height - 1u;
    if (visible == 0 || rows.empty()) {
        state.offset = 0;
        return;
    }
    state.scroll_into_view(rows.size(), visible);
    const std::size_t offset = state.offset;
    for (std::size_t i = 0; i < visible && offset + i < rows.size(); ++i) {
        const std::size_t idx = offset + i;
        const Rect line{area.x, static_cast<uint16_t>(area.y + 1 + i), area.width, 1};
        render_row(buf, line, rows[idx], widths);
        if (state.selected && *state.selected == idx) buf.set_style(line, highlight_style);
    }
}

}  // namespace kelvix::tui::widgets
