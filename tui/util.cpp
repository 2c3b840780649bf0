#include "tui/util.h"

#include "core/trading/order_rules.h"
#include "tui/debug_log.h"

namespace kelvix::tui {

void debug_line(std::string_view line) { write_debug_line(line); }

std::optional<int64_t> whole_number(double v) { return trading::to_int64(v); }

}  // namespace kelvix::tui
