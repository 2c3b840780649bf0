/*
 * Adapts OrderLogger to the OrderLog interface. start_sqlite_order_log starts a logger and wraps
 * it in a private SqliteOrderLog that forwards every call unchanged. The result is returned as a
 * shared OrderLog, or the logger's start-up error text is returned instead.
 */
#include "journal/sqlite_order_log.h"

#include <chrono>
#include <utility>

#include "journal/order_logger.h"

namespace kelvix {

namespace {

class SqliteOrderLog : public OrderLog {
public:
    explicit SqliteOrderLog(OrderLogger logger) : logger_(std::move(logger)) {}
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        logger_.log_orders(account_id, orders);
    }
    void log_shared_orders(const std::string& account_id, std::shared_ptr<const std::vector<Order>> orders,
                           std::shared_ptr<const std::vector<Order>> outgoing) override {
        logger_.log_shared_orders(account_id, std::move(orders), std::move(outgoing));
    }
    void shutdown_and_wait(int64_t timeout_ms) override {
        // The interface passes a plain millisecond count, while the logger takes a chrono
        // duration, so the count is wrapped here.
        logger_.shutdown_and_wait(std::chrono::milliseconds(timeout_ms));
    }
    std::optional<std::string> take_notice() override { return logger_.take_notice(); }
    std::string loss_line() const override { return logger_.loss_line(); }

private:
    OrderLogger logger_;
};

}  // namespace

std::expected<std::shared_ptr<OrderLog>, std::string> start_sqlite_order_log() {
    auto logger = OrderLogger::start();
    // A failed start gives back only its error text, and no log object is made.
    if (!logger) return std::unexpected(logger.error());
    return std::make_shared<SqliteOrderLog>(std::move(*logger));
}

}  // namespace kelvix
