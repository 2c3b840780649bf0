#include "tui/session_orders.h"

#include <algorithm>
#include <cstdint>

namespace kelvix::tui {

namespace {
bool ended(const Order& o) { return o.final_status.value_or(false) || (o.status && is_final_status(*o.status)); }

// An update that was overtaken on its way (a version 2 after the version 3) would show the order
// in a state it has left, and `x` would refuse to cancel an order still working. A version counts
// within its own order only: another order of the chain (its replacement) takes the chain's row
// whatever its number.
bool overtaken(const Order& stored, const Order& arriving) {
    if (!stored.version || stored.order_id != arriving.order_id) return false;
    if (arriving.version) return *arriving.version < *stored.version;
    // Without a version only what cannot go back tells: an order that ended does not work again,
    // and a fill is not undone.
    if (ended(stored) && !ended(arriving)) return true;
    return stored.filled_quantity && arriving.filled_quantity && *arriving.filled_quantity < *stored.filled_quantity;
}
}  // namespace

SessionOrders::SessionOrders() : revision_(Revision::next()), log_epoch_(Revision::next()) {}

void SessionOrders::changed(size_t entry) {
    revision_ = Revision::next();
    // A log much longer than the list says less than "look at everything" and costs memory.
    if (change_log_.size() >= 4 * entries_.size() + 1024) {
        change_log_.clear();
        log_epoch_ = Revision::next();
    }
    change_log_.push_back(entry);
}

void SessionOrders::replace(size_t entry, const Order& order) {
    Order& stored = entries_[entry].second;
    // A list is sent whole again after a change to one of its orders: the others stay.
    if (stored == order) return;
    if (overtaken(stored, order)) return;
    // The rows' order hangs on the time texts and the first-seen positions alone.
    if (sorted_valid_ && order_time_text(stored) != order_time_text(order)) sorted_valid_ = false;
    stored = order;
    changed(entry);
}

void SessionOrders::upsert(const std::string& key, const Order& order) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        replace(it->second, order);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, order);
    sorted_valid_ = false;
    changed(entries_.size() - 1);
}

void SessionOrders::merge(const std::vector<Order>& orders) {
    // The hints are rewritten in place (position i is read before it is written): a list sent
    // again allocates nothing here unless it brings new orders.
    merge_hint_.resize(orders.size(), SIZE_MAX);
    if (entries_.empty()) {
        // The first list of a session (tens of thousands of orders on a busy day) is taken in
        // without growing the list and its index step by step.
        entries_.reserve(orders.size());
        index_.reserve(orders.size());
    }
    for (size_t i = 0; i < orders.size(); ++i) {
        const Order& o = orders[i];
        const auto& key = order_key(o);
        size_t& hint = merge_hint_[i];
        if (!key || key->empty()) {
            hint = SIZE_MAX;
            continue;
        }
        if (hint < entries_.size() && entries_[hint].first == *key) {
            replace(hint, o);
            continue;
        }
        upsert(*key, o);
        hint = index_.find(*key)->second;
    }
}

void SessionOrders::merge_changes(const std::vector<Order>& orders, const OrdersChange& change) {
    // Both lists ascend: walked together they give the positions in list order.
    auto a = change.added.begin(), c = change.changed.begin();
    while (a != change.added.end() || c != change.changed.end()) {
        size_t i;
        if (c == change.changed.end() || (a != change.added.end() && *a < *c)) i = *a++;
        else i = *c++;
        if (i >= orders.size()) continue;
        const auto& key = order_key(orders[i]);
        if (key && !key->empty()) upsert(*key, orders[i]);
    }
}

void SessionOrders::clear() {
    revision_ = Revision::next();
    entries_.clear();
    index_.clear();
    sorted_.clear();
    sorted_valid_ = false;
    change_log_.clear();
    log_epoch_ = Revision::next();
    merge_hint_.clear();
}

std::string_view order_time_text(const Order& o) {
    if (o.transaction_time) return *o.transaction_time;
    if (o.issue_time) return *o.issue_time;
    return {};
}

const std::vector<size_t>& SessionOrders::sorted_indices() const {
    if (sorted_valid_ && sorted_.size() == entries_.size()) return sorted_;
    // Sorting thousands of records by their time texts is slow when each comparison chases two
    // records: the texts are packed once into keys. Equal times: the order seen later comes first,
    // so a new order never slides under an old one with the same (or no) time text, and rows never
    // swap between passes.
    struct Key {
        PackedTime packed;
        std::string_view time;
        size_t index;
    };
    auto later_first = [](const Key& a, const Key& b) {
        if (const int c = compare_packed(a.packed, b.packed)) return c > 0;
        if (a.time != b.time) return a.time > b.time;
        return a.index > b.index;
    };
    const size_t n = entries_.size();
    std::vector<Key> keys(n);
    bool ascending = true;  // orders mostly arrive in time order: then the answer is the list reversed
    for (size_t i = 0; i < n; ++i) {
        Key& k = keys[i];
        k.time = order_time_text(entries_[i].second);
        k.index = i;
        k.packed = packed_time(k.time);
        if (i > 0 && ascending && later_first(keys[i - 1], k)) ascending = false;
    }
    if (ascending) std::reverse(keys.begin(), keys.end());
    else std::sort(keys.begin(), keys.end(), later_first);
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = keys[i].index;
    sorted_valid_ = true;
    return sorted_;
}

const Order* SessionOrders::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<size_t> sorted_order_indices(const SessionOrders& session_orders) {
    return session_orders.sorted_indices();
}

std::vector<Order> sorted_orders(const SessionOrders& session_orders) {
    std::vector<Order> out;
    out.reserve(session_orders.size());
    for (size_t i : sorted_order_indices(session_orders)) out.push_back(session_orders.entries()[i].second);
    return out;
}

}  // namespace kelvix::tui
