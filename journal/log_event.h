// What the UI thread queues for the order log's thread, and the waits of that thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/model/types.h"

namespace kelvix {

struct LogEvent {
    struct Rows {
        std::string account;  // of the broker event or refresh, not the orders' own field
        // One received list, in list order: the logger's own, without the parts no column and no
        // JSON key carries (the instruments JSON and the three times).
        std::vector<Order> owned;
        // Or the list itself, shared with the UI thread and left unchanged by both; its rows come
        // after those above.
        std::shared_ptr<const std::vector<Order>> shared;
        // Never read: a list the UI thread let go of, held so that its last reference goes with
        // this event on the log's thread.
        std::shared_ptr<const std::vector<Order>> outgoing;
    };
    struct Shutdown {};
    std::variant<Rows, Shutdown> v;
};

// The waits of one order-log thread; tests shorten them.
struct OrderLogTimings {
    // How long a statement waits for another connection's lock before it fails.
    std::chrono::milliseconds busy_timeout{5000};
    // The pause between two attempts while the database cannot be opened or written.
    std::chrono::milliseconds retry_interval{5000};
    // After the shutdown: how long the database may stay unavailable before the thread gives up
    // the rows it still holds.
    std::chrono::milliseconds drain_give_up{5000};
};

}  // namespace kelvix
