// Selection state of a table: which row is highlighted and which row is drawn first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

namespace kelvix::tui::widgets {

struct TableState {
    std::optional<std::size_t> selected;
    // First visible row. Drawing moves it so the selected row is in view; it is drawing's own
    // memory between frames, which is why a screen drawn from a const record may change it.
    mutable std::size_t offset = 0;

    void select(std::optional<std::size_t> row) {
        selected = row;
        if (!row) offset = 0;  // clearing the selection scrolls back to the top
    }

    // Moves `offset` onto one of `rows` rows so that the selected row is among the `visible`
    // ones from there; with no rows it goes back to the top, with none visible it only stays on a row.
    void scroll_into_view(std::size_t rows, std::size_t visible) const {
        if (rows == 0) {
            offset = 0;
            return;
        }
        offset = std::min(offset, rows - 1);
        if (!selected || visible == 0) return;
        const std::size_t sel = std::min(*selected, rows - 1);
        if (sel < offset) offset = sel;
        if (sel >= offset + visible) offset = sel - visible + 1;
    }
};

}  // namespace kelvix::tui::widgets
