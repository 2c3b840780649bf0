/*
 * Passes the debug-log writer and the trading rules' whole-number conversion through to the screen
 * code.
 */
#include "tui/util.h"

#include "core/process/debug_log.h"
#include "core/trading/order_rules.h"

namespace kelvix::tui {

void debug_line(std::string_view line) { write_debug_line(line); }

std::optional<int64_t> whole_number(double v) { return trading::to_int64(v); }

}  // namespace kelvix::tui
