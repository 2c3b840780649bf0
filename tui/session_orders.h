// The session order list: every order seen in this session, one entry per order key, and the
// orders table's rows drawn from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/orders_change.h"
#include "core/model/revision.h"
#include "core/model/types.h"

namespace kelvix::tui {

// Every order seen in this session, one entry per order key, in first-seen order. Entries are
// replaced by later versions of the same key and never removed except by clear(). A stale update
// does not undo a newer one: a lower version of the stored order's own id leaves it as it is, and
// so does an update of that order without a version that would take back its end or a fill.
class SessionOrders {
public:
    using Entry = std::pair<std::string, Order>;

    SessionOrders();

    // Replaces the order stored under `key` when it differs and is not older, or appends it.
    void upsert(const std::string& key, const Order& order);
    // Upserts every order of the list that has a non-empty order key, in list order.
    void merge(const std::vector<Order>& orders);
    // The same as merge(orders) for a list that `change` describes against the list this one took
    // in last, with nothing else changed since: only the orders it names are looked at.
    void merge_changes(const std::vector<Order>& orders, const OrdersChange& change);
    void clear();
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    const Order* find(std::string_view key) const;
    // The entries' indexes newest first (see sorted_order_indices), worked out again only after
    // an entry was added, the list was cleared or a stored order's time text changed.
    const std::vector<size_t>& sorted_indices() const;
    // Changes with every clear and every upsert that adds or changes an entry (lists that were
    // copied from each other share it until one of them changes).
    Revision revision() const { return revision_; }
    // The indexes of the entries added or changed, in the order of the changes, since the log
    // began; a new `log_epoch()` means it began again (a clear, or a log grown long), and a
    // reader that kept a position in the old one must look at every entry.
    const std::vector<size_t>& change_log() const { return change_log_; }
    Revision log_epoch() const { return log_epoch_; }

private:
    void changed(size_t entry);
    // Puts `order` in place of the stored order of `entry` unless the two are equal or the
    // stored one is newer.
    void replace(size_t entry, const Order& order);

    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
    mutable std::vector<size_t> sorted_;
    mutable bool sorted_valid_ = false;
    Revision revision_;
    std::vector<size_t> change_log_;
    Revision log_epoch_;
    // For each position of the list merged last, the entry its order went to: a list sent again
    // mostly holds the same orders in the same places, and comparing the key is cheaper than a
    // hash lookup.
    std::vector<size_t> merge_hint_;
};

// The text an order is placed in time by: its transaction time, else its issue time, else none.
std::string_view order_time_text(const Order& o);
// A time text's first 24 bytes (a whole ISO-8601 time with milliseconds) packed into integers
// that compare as the bytes do, a shorter text as if padded with zero bytes: keys that differ
// order the texts as a byte-wise comparison would, and only equal keys need the texts themselves.
using PackedTime = std::array<uint64_t, 3>;
inline PackedTime packed_time(std::string_view time) {
    PackedTime packed{};
    for (size_t w = 0; w < packed.size(); ++w) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) {
            const size_t at = w * 8 + b;
            v = (v << 8) | (at < time.size() ? static_cast<unsigned char>(time[at]) : 0u);
        }
        packed[w] = v;
    }
    return packed;
}
// Negative, zero or positive as `a`'s text comes before, level with or after `b`'s, as far as
// their packed bytes tell.
inline int compare_packed(const PackedTime& a, const PackedTime& b) {
    for (size_t w = 0; w < a.size(); ++w)
        if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
    return 0;
}

// Copies of all session orders, newest first (transaction_time, else issue_time, compared byte
// by byte); equal times keep the newest-seen order first.
std::vector<Order> sorted_orders(const SessionOrders& session_orders);
// The same order as row indexes into session_orders.entries(), without copying.
std::vector<size_t> sorted_order_indices(const SessionOrders& session_orders);

}  // namespace kelvix::tui
