// The rows the order log's thread took from its queue and has not written yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/types.h"
#include "journal/log_event.h"

namespace kelvix {

// The rows taken from the queue and not written yet, in queue order. Each list is kept as it
// came (the logger's own, or the shared one itself) and a row names its list and place in it, so
// taking a list in copies none of its orders.
class PendingRows {
public:
    struct Slot {
        size_t list = 0;
        size_t index = 0;
        bool dropped = false;         // an identical later row stands for it
        bool replaced_later = false;  // a later slot holds the same order and version
    };

    // Appends the rows of a queued list. The newest earlier row of the same order and version
    // with the very same content is dropped: the later row replaces it in the table anyway, and
    // a database that would refuse the one would refuse the other. Gives the number of rows
    // dropped.
    size_t take(LogEvent::Rows& got);

    const std::vector<Slot>& slots() const { return slots_; }
    const Order& order(const Slot& s) const { return lists_[s.list].orders()[s.index]; }
    const std::string& account(const Slot& s) const { return lists_[s.list].account; }
    // Rows not dropped.
    size_t live() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Empties it, letting go of its lists.
    void clear();

private:
    struct List {
        std::string account;  // of the broker event or refresh, not the orders' own field
        std::vector<Order> owned;
        std::shared_ptr<const std::vector<Order>> shared;
        size_t live = 0;  // its slots not dropped
        const std::vector<Order>& orders() const { return shared ? *shared : owned; }
    };
    // A place of the table: the newest slot of one order and version, or empty (slot 0).
    struct Cell {
        uint64_t hash = 0;
        size_t slot_plus_one = 0;
    };

    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kSmallTable = 64;

    size_t add(List list);
    void drop(Slot& s);
    // Makes `slot` the newest of its order and version; gives the one that was, if any.
    size_t newest_becomes(const Order& o, size_t slot);
    // At most half full with `keys` keys.
    void fit_table(size_t keys);
    // Repeated lists under a long outage drop most rows: their slots go, and a list with fewer
    // rows left than half its orders gives them to a list of their own, so the memory held stays
    // within twice that of the rows still to write.
    void compact();

    std::vector<List> lists_;
    std::vector<Slot> slots_;
    std::vector<Cell> table_;  // order and version → newest slot, open addressing
    size_t used_ = 0;          // cells of `table_` taken
    size_t live_ = 0;
    size_t dead_ = 0;
};

}  // namespace kelvix
