// Realized profit and loss of closing orders, matched first-in-first-out against the
// filled opening orders of the same instrument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/revision.h"
#include "core/model/types.h"
#include "tui/session_orders.h"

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

// The realized P&L of every entry of a list that only grows and changes in place (the session
// order list: (order key, order) in first-seen order), kept from one look to the next. Entries
// are processed oldest first: by time text, and among equal times the later entry first, which
// is the order the orders table gives them. Only the instruments whose fills changed are matched
// again.
class RealizedPnlCache {
public:
    using Entry = std::pair<std::string, Order>;

    // Matches everything again.
    void rebuild(const std::vector<Entry>& entries);
    // Takes in the entries named in `changed` (added or changed since the last call; an index
    // may appear more than once); every other entry must be as it was.
    void update(const std::vector<Entry>& entries, const std::vector<std::size_t>& changed);
    // Brings the cache up to a list that keeps a log of its changes (SessionOrders): only the
    // part of the log since the last call is read, everything when the log began again.
    template <class List>
    void follow(const List& list) {
        if (seen_revision_ == list.revision()) return;
        const auto& log = list.change_log();
        if (seen_epoch_ != list.log_epoch() || seen_log_size_ > log.size() || by_entry_.size() > list.size()) {
            rebuild(list.entries());
        } else if (seen_log_size_ < log.size()) {
            std::vector<std::size_t> changed(log.begin() + static_cast<std::ptrdiff_t>(seen_log_size_), log.end());
            update(list.entries(), changed);
        }
        seen_revision_ = list.revision();
        seen_epoch_ = list.log_epoch();
        seen_log_size_ = log.size();
    }

    // The entry's realized P&L, or none.
    std::optional<double> at(std::size_t entry) const {
        return entry < by_entry_.size() ? by_entry_[entry] : std::nullopt;
    }

private:
    struct Kept {
        uint8_t kind = 0;  // none, opening, closing
        bool buy = false;
        int32_t instrument = -1;  // group; -1: none
        double price = 0;
        double quantity = 0;
        PackedTime time{};  // the order's time text, packed
        bool operator==(const Kept&) const = default;
    };
    Kept keep(const Order& o);
    void match_group(const std::vector<Entry>& entries, int32_t group);

    std::vector<Kept> kept_;                       // by entry
    std::vector<std::optional<double>> by_entry_;  // by entry
    std::unordered_map<std::string, int32_t> group_of_;
    std::vector<std::vector<std::size_t>> members_;  // by group: its entries that hold a fill
    Revision seen_revision_;                         // none: nothing taken in yet
    Revision seen_epoch_;
    std::size_t seen_log_size_ = 0;
};

}  // namespace kelvix::tui
