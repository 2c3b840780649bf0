// The state of the main view that the application record holds: the two tables, which of them
// has the keys, and what drawing keeps between frames; its keys and drawing are in
// tui/components/main_view.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tui/components/realized_pnl.h"  // for RealizedPnlCache
#include "tui/widgets/table_state.h"

namespace kelvix::tui {

using TableState = widgets::TableState;

// What drawing worked out from the session order list, kept between frames.
struct OrdersDrawMemo {
    RealizedPnlCache realized_pnl;
};

// A selected position that has left the list: its identity (see position_identity) and the name
// the table showed for it.
struct GonePosition {
    std::string identity;
    std::string name;
    bool operator==(const GonePosition&) const = default;
};

// The main view: the positions and orders tables.
struct MainView {
    TableState positions_state;
    TableState orders_state;
    bool orders_focused = false;
    // Set while the selected position is no longer listed: the positions table then has no
    // selected row, the keys that act on a position refuse until the trader moves the selection,
    // and the selection goes back onto the position should it be listed again.
    std::optional<GonePosition> position_gone;
    // Filled in by drawing (which otherwise only reads the record).
    mutable OrdersDrawMemo orders_draw_memo;
    // How many data rows of each table the last frame had room for; absent before the first
    // frame. The keys that act on a table's selected row refuse while the focused one shows none.
    mutable std::optional<std::size_t> positions_rows_visible;
    mutable std::optional<std::size_t> orders_rows_visible;
};

}  // namespace kelvix::tui
