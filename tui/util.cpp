#include "tui/util.h"

#include <climits>
#include <cmath>

#include "core/process/debug_log.h"

namespace kelvix::tui {

void debug_line(std::string_view line) { write_debug_line(line); }

int64_t whole_number(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace kelvix::tui
