#include "tui/terminal_caps.h"

#include <curses.h>
#include <term.h>

namespace kelvix::tui {

bool current_terminal_addresses_cursor() {
    // Absent gives a null pointer; (char*)-1 would mean "cup" is no string capability at all.
    const char* cup = tigetstr("cup");
    return cup != nullptr && cup != reinterpret_cast<const char*>(-1);
}

}  // namespace kelvix::tui
