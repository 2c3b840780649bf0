// Realized profit and loss of closing orders, matched first-in-first-out against the
// filled opening orders of the same instrument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/types.h"

namespace kelvix::tui {

// Whether the status is one of the final ones: FILLED, COMPLETED, CANCELLED, CANCELED,
// REJECTED, EXPIRED (exact text).
bool is_final_status(const std::optional<std::string>& status);

// `newest_first` is the orders table's list (newest first). Orders are processed oldest first
// (equal times keep their order in that list); the result maps the order key of each
// closing order that could be matched to its realized P&L. The keys are views into the
// orders: the result is valid while they are.
std::unordered_map<std::string_view, double> realized_pnl(const std::vector<const Order*>& newest_first);

// The same, one entry per row of `newest_first`: that row's realized P&L, or none. Each order
// key names one row of the session list, so this is the map above read row by row.
std::vector<std::optional<double>> realized_pnl_by_row(const std::vector<const Order*>& newest_first);
// The same with each row's time text already at hand (`times[i]` is that of row i).
std::vector<std::optional<double>> realized_pnl_by_row(const std::vector<const Order*>& newest_first,
                                                       const std::vector<std::string_view>& times);

}  // namespace kelvix::tui
