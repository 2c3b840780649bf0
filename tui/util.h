// Small helpers the components, the drawing and the loop share.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvix::tui {

// Writes one line to the debug log (adds nothing to it).
void debug_line(std::string_view line);

// The text of the hotkeys' and the status line's whole-number quantities: towards zero, 0 for
// not-a-number, the nearest end beyond the 64-bit range.
int64_t whole_number(double v);

}  // namespace kelvix::tui
