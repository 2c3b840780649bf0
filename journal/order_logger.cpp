/*
 * Runs a detached writer thread per logger and gives the UI thread a handle that feeds it. Each
 * log call turns one order list into one queued LogEvent and first adds its row count to the
 * shared LogProgress's `outstanding`, which `unwritten`, `wait_written` and `loss_line` read.
 * `shutdown_and_wait` queues Shutdown, drops the sender and waits on the shared condition variable
 * for `finished`. `take_notice` reads the notice the thread leaves under the same mutex.
 */
#include "journal/order_logger.h"

#include <pthread.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/text/json_util.h"
#include "journal/log_progress.h"
#include "journal/order_log_writer.h"
#include "journal/order_row.h"

namespace kelvix {

namespace {

void thread_main(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t,
                 std::shared_ptr<LogProgress> shared) {
    pthread_setname_np(pthread_self(), "order-logger");
    try {
        run_order_log_thread(std::move(rx), std::move(path), t, shared);
    } catch (...) {
        // Out of memory: the thread ends; the rows it held stay counted as not written.
    }
    // Reached after a normal return and after a caught exception alike, so a waiter whose
    // predicate checks `finished` is not left waiting out its full limit.
    shared->finish();
}

}  // namespace

std::filesystem::path default_orders_db_path() {
    const char* home = std::getenv("HOME");
    std::filesystem::path base =
        (home != nullptr && is_valid_utf8(home)) ? std::filesystem::path(home) : std::filesystem::path(".");
    return base / ".local" / "share" / "kelvix" / "orders.db";
}

std::expected<OrderLogger, std::string> OrderLogger::start() { return start(default_orders_db_path()); }

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path, OrderLogTimings timings) {
    auto ch = make_channel<LogEvent>();
    auto shared = std::make_shared<LogProgress>(db_path);
    try {
        std::thread t(thread_main, std::move(ch.rx), std::move(db_path), timings, shared);
        t.detach();  // nobody joins it: it ends by itself once the queue is closed and written
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    OrderLogger l(std::move(ch.tx));
    // Only `start` sets `shared_`; a logger built from a bare Sender has none, so `unwritten`
    // gives 0, `take_notice` nothing, and both waits return true at once.
    l.shared_ = std::move(shared);
    return l;
}

OrderLogger::OrderLogger(Sender<LogEvent> tx) : tx_(std::move(tx)) {}

OrderLogger::~OrderLogger() = default;

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) {
    // `tx_` is empty after `shutdown_and_wait`, so a list logged later is dropped without being
    // counted.
    if (orders.empty() || !tx_) return;
    try {
        LogEvent::Rows rows;
        rows.account = std::string(account_id);
        rows.owned.reserve(orders.size());
        for (const Order& o : orders) rows.owned.push_back(loggable_copy(o));
        queue(std::move(rows), orders.size());
    } catch (...) {
        // Out of memory while copying: the log loses this list, the UI goes on.
    }
}

void OrderLogger::log_orders(std::string_view account_id, std::vector<Order>&& orders) {
    if (orders.empty() || !tx_) return;
    try {
        LogEvent::Rows rows;
        rows.account = std::string(account_id);
        // The caller's vector is given away: orders are stripped in place, and the count is taken
        // before the move leaves `orders` empty of meaning.
        for (Order& o : orders) strip_unlogged(o);
        const size_t n = orders.size();
        rows.owned = std::move(orders);
        queue(std::move(rows), n);
    } catch (...) {
        // Out of memory: the log loses this list, the UI goes on.
    }
}

void OrderLogger::log_shared_orders(std::string_view account_id, std::shared_ptr<const std::vector<Order>> orders,
                                    std::shared_ptr<const std::vector<Order>> outgoing) {
    if (!tx_) return;
    const bool any = orders && !orders->empty();
    // An `outgoing` list alone is still queued so the thread lets go of it, with zero rows counted
    // and no account set.
    if (!any && !outgoing) return;
    try {
        LogEvent::Rows rows;
        size_t n = 0;
        if (any) {
            n = orders->size();
            rows.shared = std::move(orders);
            rows.account = std::string(account_id);
        }
        rows.outgoing = std::move(outgoing);
        queue(std::move(rows), n);
    } catch (...) {
        // Out of memory: the log loses this list, the UI goes on.
    }
}

void OrderLogger::queue(LogEvent::Rows rows, size_t count) {
    // The count rises before the event is sent, so the rows are already counted when the thread
    // can take them.
    if (shared_) shared_->outstanding += count;
    tx_.send(LogEvent{std::move(rows)});
}

std::optional<std::string> OrderLogger::take_notice() {
    if (!shared_) return std::nullopt;
    std::lock_guard lk(shared_->mu);
    return std::exchange(shared_->notice, std::nullopt);
}

bool OrderLogger::shutdown_and_wait(std::chrono::milliseconds limit) {
    if (tx_) {
        tx_.send(LogEvent{LogEvent::Shutdown{}});
        // An empty Sender closes this side of the queue and makes later calls skip the send; a
        // second call only waits.
        tx_ = Sender<LogEvent>();
    }
    if (!shared_) return true;
    std::unique_lock lk(shared_->mu);
    return shared_->cv.wait_for(lk, limit, [&] { return shared_->finished; });
}

size_t OrderLogger::unwritten() const { return shared_ ? shared_->outstanding.load() : 0; }

bool OrderLogger::wait_written(std::chrono::milliseconds limit) const {
    if (!shared_) return true;
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait_for(lk, limit, [&] { return shared_->outstanding == 0 || shared_->finished; });
    // The result comes from `outstanding`, not from the wait, so a thread that finished with rows
    // left still gives false.
    return shared_->outstanding == 0;
}

std::string OrderLogger::loss_line() const {
    size_t n = unwritten();
    if (n == 0) return {};
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(shared_->db_path, ec);
    // When the path cannot be made absolute it is shown as given; with n = 1 the line reads "1
    // row".
    if (ec) shown = shared_->db_path;
    return fmt::format("Order log: {} {} not written to {}\n", n, n == 1 ? "row" : "rows",
                       shown.lexically_normal().string());
}

}  // namespace kelvix
