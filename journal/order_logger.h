// The local order history: every order list the terminal receives is queued as rows for a
// background "order-logger" thread that writes one row per order and version into the SQLite
// file orders.db, one transaction per batch it takes from the queue. Nothing of it is read back.
// The file is the trader's only record of what the broker said, so the thread keeps every row
// it could not write yet: while the database cannot be opened or written it retries, and says so
// through notices the main loop shows on the status line. The only rows it leaves out are a row
// the database refuses for good (named in the debug log) and, under a backlog, a queued row that
// a later queued row of the same order and version replaces anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/channel.h"
#include "core/model/types.h"
#include "journal/log_event.h"

namespace kelvix {

struct LogProgress;

// $HOME/.local/share/kelvix/orders.db; the working folder stands in for HOME when it is unset or
// not valid UTF-8.
std::filesystem::path default_orders_db_path();

// The sending side of one order-log thread. Held by the UI thread; moving is cheap.
class OrderLogger {
public:
    // Starts the thread on the default database path.
    static std::expected<OrderLogger, std::string> start();
    static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path, OrderLogTimings timings = {});

    // A logger that queues onto a channel whose receiving side the caller owns (no thread).
    explicit OrderLogger(Sender<LogEvent> tx);

    OrderLogger(OrderLogger&&) noexcept = default;
    OrderLogger& operator=(OrderLogger&&) noexcept = default;
    ~OrderLogger();

    // Queues the orders as rows: copied from a list the caller keeps, moved from one it gives
    // away. An empty list queues nothing. Never blocks on the database and never fails: after
    // the thread has ended the list is dropped.
    void log_orders(std::string_view account_id, const std::vector<Order>& orders);
    void log_orders(std::string_view account_id, std::vector<Order>&& orders);
    // The same for a list nobody changes any more: only the pointer is queued, the rows are made
    // on the log's thread. `outgoing` (a list the caller is letting go of) is queued with it, also
    // when `orders` is empty, and dropped by the thread once it has taken the event.
    void log_shared_orders(std::string_view account_id, std::shared_ptr<const std::vector<Order>> orders,
                           std::shared_ptr<const std::vector<Order>> outgoing = nullptr);

    // The newest status-line text the thread left since the last call ("Order log unavailable:
    // {error} — retrying" when it starts failing, "Order log resumed" when it writes again).
    std::optional<std::string> take_notice();

    // Queues Shutdown, lets go of the queue and waits at most `limit` for the thread to write
    // everything queued before it. The thread ends early only when the database stays
    // unavailable for the drain's give-up time. True when the thread has finished in time (also
    // when it had ended before). Calling it again only waits again.
    bool shutdown_and_wait(std::chrono::milliseconds limit);

    // Rows queued and not (yet) written; after shutdown_and_wait, those that never will be.
    size_t unwritten() const;
    // Waits at most `limit` until every row queued so far is written (or left out for good);
    // true when none is left. The thread goes on running.
    bool wait_written(std::chrono::milliseconds limit) const;
    // The line for standard error when rows were not written ("Order log: 270 rows not written
    // to /home/u/.local/share/kelvix/orders.db\n"); empty when none are missing.
    std::string loss_line() const;

private:
    void queue(LogEvent::Rows rows, size_t count);

    Sender<LogEvent> tx_;
    std::shared_ptr<LogProgress> shared_;
};

}  // namespace kelvix
