// The local order history: every order list the terminal receives is copied onto a queue and a
// background "order-logger" thread writes one row per order and version into the SQLite file
// orders.db. Nothing of it is read back; no failure of it reaches the screen.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/types.h"

namespace kelvix::tui {

struct LogEvent {
    struct Orders {
        std::string account_id;  // of the broker event or refresh, not the orders' own field
        std::vector<Order> orders;
    };
    struct Shutdown {};
    std::variant<Orders, Shutdown> v;
};

inline constexpr std::string_view kCreateOrdersTable =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";
static_assert(kCreateOrdersTable.size() == 819);

inline constexpr std::string_view kInsertOrderRow =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";
static_assert(kInsertOrderRow.size() == 393);

// $HOME/.local/share/kelvix/orders.db; the working folder stands in for HOME when it is unset or
// not valid UTF-8.
std::filesystem::path default_orders_db_path();

// The sending side of one order-log thread. Held by the UI thread; moving is cheap.
class OrderLogger {
public:
    // Starts the thread on the default database path.
    static std::expected<OrderLogger, std::string> start();
    static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path);

    // A logger that queues onto a channel whose receiving side the caller owns (no thread).
    explicit OrderLogger(Sender<LogEvent> tx);

    OrderLogger(OrderLogger&&) noexcept = default;
    OrderLogger& operator=(OrderLogger&&) noexcept = default;
    ~OrderLogger();

    // Deep-copies the orders and queues them; an empty list queues nothing. Never blocks on the
    // database and never fails: after the thread has ended the event is dropped.
    void log_orders(std::string_view account_id, const std::vector<Order>& orders);

    // Queues Shutdown, lets go of the queue and waits at most `limit` for the thread to write
    // everything queued before it. True when the thread has finished in time (also when it had
    // ended before). Calling it again only waits again.
    bool shutdown_and_wait(std::chrono::milliseconds limit);

    struct Progress;

private:
    Sender<LogEvent> tx_;
    std::shared_ptr<Progress> progress_;
};

}  // namespace kelvix::tui
