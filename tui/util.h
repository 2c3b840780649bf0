// Small helpers the components, the drawing and the loop share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvix::tui {

// Writes one line to the debug log (adds nothing to it).
void debug_line(std::string_view line);

// The hotkeys' and the status line's whole-number quantities: towards zero; none for
// not-a-number and beyond the 64-bit range.
std::optional<int64_t> whole_number(double v);

}  // namespace kelvix::tui
