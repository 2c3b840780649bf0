// Selection state of a table: which row is highlighted and which row is drawn first.
#pragma once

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
};

}  // namespace kelvix::tui::widgets
