// The order log as the loop uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/types.h"

namespace kelvix {

// The order log as the loop uses it: the real one (journal/order_logger.h) behind a small seam so
// that tests can watch what is logged.
class OrderLog {
public:
    virtual ~OrderLog() = default;
    // Queues a copy of the orders; never blocks on the database, never fails.
    virtual void log_orders(const std::string& account_id, const std::vector<Order>& orders) = 0;
    // The same for a list that others read too and nobody changes: the log may keep the pointer
    // and read the orders on its own thread. `outgoing` is the list the caller is about to let
    // go of (null: none): a log with a thread of its own holds it until that thread has taken the
    // orders in, so that a list of thousands of orders is freed there and not on the caller's.
    virtual void log_shared_orders(const std::string& account_id, std::shared_ptr<const std::vector<Order>> orders,
                                   std::shared_ptr<const std::vector<Order>> outgoing) {
        (void)outgoing;
        log_orders(account_id, *orders);
    }
    // Asks the log to stop and waits at most `timeout_ms` for what was queued before.
    virtual void shutdown_and_wait(int64_t timeout_ms) = 0;
    // The status-line text the log left since the last call, if any; polled once a pass.
    virtual std::optional<std::string> take_notice() { return std::nullopt; }
    // After shutdown_and_wait: the line for standard error naming the rows that were not
    // written; empty when none are missing.
    virtual std::string loss_line() const { return {}; }
};

}  // namespace kelvix
