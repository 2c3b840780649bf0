// The state of the main view that the application record holds: the two tables and which of them
// has the keys; and what its drawing keeps between frames, which the frame's drawer holds. Its
// keys and drawing are in tui/components/main_view.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tui/components/realized_pnl.h"  // for RealizedPnlCache
#include "tui/widgets/table_state.h"

namespace kelvix::tui {

using TableState = widgets::TableState;

// What drawing worked out from the session order list, kept between frames by whoever draws them
// (the keys never read it).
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
};

}  // namespace kelvix::tui
