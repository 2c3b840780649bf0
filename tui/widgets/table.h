// A table: a header row, rows of styled cells in percentage-wide columns with one blank
// column between neighbours, a highlighted selected row, and scrolling that keeps the
// selected row in view. A cell wider than its column ends in "…".
#pragma once

#include <vector>

#include "tui/widgets/buffer.h"
#include "tui/widgets/paragraph.h"
#include "tui/widgets/table_state.h"

namespace kelvix::tui::widgets {

struct Row {
    std::vector<Line> cells;
    Style style;  // under the cells' own styles
};

// The rows a table over `area` shows of a list of `rows`: `count` of them from `first`, the
// selected one (if shown) selected in `state` by its place among them. Moves `scrolled.offset` by
// the table's own rule, so that a caller can build only these rows and draw them as a table of
// their own with `state`.
struct TableWindow {
    std::size_t first = 0;
    std::size_t count = 0;
    TableState state;
};
TableWindow table_window(const Rect& area, std::size_t rows, const TableState& scrolled);

struct Table {
    Row header;
    std::vector<uint16_t> widths_percent;  // one per column, of the width left after the gaps
    std::vector<Row> rows;
    Style highlight_style;  // applied over the whole selected row, after its cells

    // Draws into `area`. Moves `state.offset` so the selected row is visible.
    void render(Buffer& buf, const Rect& area, const TableState& state) const;

    // The column widths over `width` cells.
    std::vector<uint16_t> column_widths(uint16_t width) const;
};

}  // namespace kelvix::tui::widgets
