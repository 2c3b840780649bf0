// What the current ncurses terminal can do, asked of its terminfo entry. Kept apart from the
// terminal layer: <term.h> defines a macro for every capability name.
#pragma once

namespace kelvix::tui {

// Whether the terminal set up by the last newterm/set_term can move the cursor to a given row
// and column (terminfo "cup"); without it no screen can be drawn, only lines printed.
bool current_terminal_addresses_cursor();

}  // namespace kelvix::tui
