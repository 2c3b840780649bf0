/*
 * Holds queued order lists without copying them and tracks the newest pending row for each order
 * id and version. take appends each list through add, which gives every order a slot and probes an
 * open-addressing table keyed by id and version. An identical earlier row of the same account is
 * dropped; any other earlier row is flagged replaced_later. Dropped rows count as dead until
 * compact rebuilds the lists, slots and table from the live rows alone. clear resets everything
 * between batches.
 */
#include "journal/pending_rows.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "journal/order_row.h"

namespace kelvix {

namespace {

uint64_t key_hash(const Order& o) {
    // Only orders with both id and version set are hashed; mixing the version in keeps different
    // versions of one id apart.
    uint64_t h = std::hash<std::string_view>{}(*o.order_id);
    h ^= static_cast<uint64_t>(*o.version) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

}  // namespace

size_t PendingRows::take(LogEvent::Rows& got) {
    size_t dropped = 0;
    // The account is copied here because the shared list below may still need it; it is moved only
    // on its last use.
    if (!got.owned.empty()) dropped += add(List{got.account, std::move(got.owned), nullptr});
    if (got.shared && !got.shared->empty()) dropped += add(List{std::move(got.account), {}, std::move(got.shared)});
    // For example, 5700 dead rows against 2300 live ones trigger compaction; 3800 dead rows never
    // do, whatever the live count.
    if (dead_ > 4096 && dead_ > live_) compact();
    return dropped;
}

void PendingRows::clear() {
    slots_.clear();
    lists_.clear();
    // The table a long list needed is not emptied cell by cell for every short one after it.
    if (table_.size() > kSmallTable && used_ * 8 < table_.size()) table_ = std::vector<Cell>(kSmallTable);
    else if (used_ > 0) std::fill(table_.begin(), table_.end(), Cell{});
    used_ = live_ = dead_ = 0;
}

size_t PendingRows::add(List list) {
    const size_t n = list.orders().size();
    const size_t id = lists_.size();
    list.live = n;
    lists_.push_back(std::move(list));
    slots_.reserve(slots_.size() + n);
    // The table is sized as if every new row were a new key, so it stays at most half full and
    // each probe finds an empty cell.
    fit_table(used_ + n);
    size_t dropped = 0;
    for (size_t i = 0; i < n; ++i) {
        slots_.push_back(Slot{id, i, false, false});
        ++live_;
        const Order& o = lists_[id].orders()[i];
        if (!o.order_id || !o.version) continue;  // SQLite keeps rows with NULLs apart
        const size_t prev = newest_becomes(o, slots_.size() - 1);
        if (prev == kNone) continue;
        Slot& p = slots_[prev];
        // The table's cell already names the new slot, so a dropped slot can no longer be reached
        // from the table.
        if (!p.dropped && lists_[p.list].account == lists_[id].account && same_row(order(p), o)) {
            drop(p);
            ++dropped;
        } else {
            // An earlier row that differs, or belongs to another account, stays pending but is
            // flagged so that it is not the row written for that key.
            p.replaced_later = true;
        }
    }
    return dropped;
}

void PendingRows::drop(Slot& s) {
    s.dropped = true;
    --live_;
    ++dead_;
    List& l = lists_[s.list];
    if (--l.live == 0) {  // a list resent whole under an outage goes as soon as the next one comes
        l.owned = {};
        l.shared.reset();
    }
}

size_t PendingRows::newest_becomes(const Order& o, size_t slot) {
    const uint64_t h = key_hash(o);
    // The table size is always 64 doubled some number of times, a power of two, so the mask wraps
    // the probe.
    const size_t mask = table_.size() - 1;
    for (size_t c = h & mask;; c = (c + 1) & mask) {
        Cell& cell = table_[c];
        if (cell.slot_plus_one == 0) {
            cell = Cell{h, slot + 1};
            ++used_;
            return kNone;
        }
        // Comparing hashes first skips most non-matching cells without reading their orders.
        if (cell.hash != h) continue;
        const Order& other = order(slots_[cell.slot_plus_one - 1]);
        if (*other.version != *o.version || *other.order_id != *o.order_id) continue;
        // The cell keeps its place and only the slot it names changes, so `used_` does not grow.
        return std::exchange(cell.slot_plus_one, slot + 1) - 1;
    }
}

void PendingRows::fit_table(size_t keys) {
    size_t size = table_.empty() ? kSmallTable : table_.size();
    while (size < 2 * keys) size *= 2;
    if (size == table_.size()) return;
    std::vector<Cell> old = std::exchange(table_, std::vector<Cell>(size));
    const size_t mask = size - 1;
    // Rehashing uses the stored hashes, so no order is read while cells are moved.
    for (const Cell& cell : old) {
        if (cell.slot_plus_one == 0) continue;
        size_t c = cell.hash & mask;
        while (table_[c].slot_plus_one != 0) c = (c + 1) & mask;
        table_[c] = cell;
    }
}

void PendingRows::compact() {
    std::vector<List> lists;
    std::vector<size_t> moved_to(lists_.size(), kNone);
    std::vector<bool> rebuilt(lists_.size(), false);
    for (size_t l = 0; l < lists_.size(); ++l) {
        List& old = lists_[l];
        if (old.live == 0) continue;
        moved_to[l] = lists.size();
        // For example, a 2000-order list with 100 live rows is rebuilt to hold just those 100; one
        // with 1000 live rows is moved as it is.
        if (old.live * 2 < old.orders().size()) {
            rebuilt[l] = true;
            List fresh{old.account, {}, nullptr, old.live};
            fresh.owned.reserve(old.live);
            lists.push_back(std::move(fresh));
        } else {
            lists.push_back(std::move(old));
        }
    }
    std::vector<Slot> slots;
    slots.reserve(live_);
    for (const Slot& s : slots_) {
        if (s.dropped) continue;
        // Slots of lists kept whole keep their index; only the list number changes.
        Slot n = s;
        n.list = moved_to[s.list];
        if (rebuilt[s.list]) {
            List& fresh = lists[n.list];
            List& old = lists_[s.list];
            n.index = fresh.owned.size();
            // A shared list cannot be moved from, so its live orders are copied with only their
            // logged fields; an owned list gives its orders up instead.
            if (old.shared) fresh.owned.push_back(loggable_copy((*old.shared)[s.index]));
            else fresh.owned.push_back(std::move(old.owned[s.index]));
        }
        slots.push_back(n);
    }
    lists_ = std::move(lists);
    slots_ = std::move(slots);
    // The table keeps its size but is emptied; every live keyed slot is inserted again in order,
    // and the replaced_later flags carry over from the old slots.
    table_.assign(table_.size(), Cell{});
    used_ = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Order& o = order(slots_[i]);
        if (o.order_id && o.version) newest_becomes(o, i);
    }
    dead_ = 0;
}

}  // namespace kelvix
