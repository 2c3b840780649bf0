/*
 * A UI-side object copies each order list into a LogEvent and sends it over a channel, and a
 * detached thread started by start() receives the events and writes one SQLite row per order
 * through a single reused insert statement. The only state both sides share is the Progress
 * object: the thread sets finished when it exits by any path, and shutdown_and_wait waits on that
 * flag with a time limit. The thread stops when it receives Shutdown or when recv returns an empty
 * result.
 */
#include "tui/order_logger.h"

#include <pthread.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/json_util.h"
#include "core/records_json.h"

namespace kelvix::tui {

struct OrderLogger::Progress {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;

    // The flag is set under the lock before notifying, so a waiter that checks it under the same
    // lock cannot miss the change.
    void finish() {
        {
            std::lock_guard lk(mu);
            finished = true;
        }
        cv.notify_all();
    }
};

namespace {

using Progress = OrderLogger::Progress;

// Ends the thread's database work in every path, a set-up failure included.
struct Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    // Both handles are null-checked because set-up can stop at any step; the statement is
    // finalized before its connection is closed.
    ~Db() {
        if (insert) sqlite3_finalize(insert);
        if (db) sqlite3_close_v2(db);
    }
};

std::expected<void, std::string> open_db(Db& d, const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        // The error_code overload does not throw, and a directory that already exists is not an
        // error.
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
    }
    // The connection is this thread's alone, so SQLite's own mutex is not needed.
    int rc = sqlite3_open_v2(path.c_str(), &d.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // A failed open can still hand back a handle, so its message is preferred when one exists; the
    // Db destructor closes it either way.
    if (rc != SQLITE_OK) {
        return std::unexpected(
            fmt::format("Failed to open orders DB: {}", d.db ? sqlite3_errmsg(d.db) : sqlite3_errstr(rc)));
    }
    // Waits up to 5000 ms for locks held by other connections before a call gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(d.db, 5000);
    // Write-ahead journal: outside readers can read while this thread writes.
    if (sqlite3_exec(d.db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(fmt::format("Failed to set WAL mode: {}", sqlite3_errmsg(d.db)));
    // Copied into a std::string so that sqlite3_exec gets a null-terminated string; IF NOT EXISTS
    // lets an existing file be reopened.
    const std::string create(kCreateOrdersTable);
    if (sqlite3_exec(d.db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(fmt::format("Failed to create orders table: {}", sqlite3_errmsg(d.db)));
    return {};
}

bool bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
    // SQLite stores the bytes as given; a broker's invalid UTF-8 reaches the column unchanged.
    if (!v) return sqlite3_bind_null(st, i) == SQLITE_OK;
    // SQLITE_STATIC means SQLite does not copy the bytes, so they must stay alive until the
    // bindings are cleared in write_row.
    return sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC) == SQLITE_OK;
}
bool bind_text(sqlite3_stmt* st, int i, const std::string& v) {
    return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC) == SQLITE_OK;
}
bool bind_int(sqlite3_stmt* st, int i, const std::optional<int64_t>& v) {
    if (!v) return sqlite3_bind_null(st, i) == SQLITE_OK;
    return sqlite3_bind_int64(st, i, *v) == SQLITE_OK;
}
bool bind_real(sqlite3_stmt* st, int i, const std::optional<double>& v) {
    if (!v) return sqlite3_bind_null(st, i) == SQLITE_OK;
    return sqlite3_bind_double(st, i, *v) == SQLITE_OK;
}

// One row; its own implicit transaction. False abandons the rest of the event.
bool write_row(sqlite3_stmt* st, const std::string& account_id, const Order& o) {
    std::string raw;
    try {
        raw = order_to_log_json(o);
    } catch (...) {
        raw.clear();  // only allocation can fail here; the row still goes in
    }
    std::optional<int64_t> final_status;
    // A present flag becomes 1 or 0; an absent one binds NULL.
    if (o.final_status) final_status = *o.final_status ? 1 : 0;
    // Indexes follow the ?1 to ?17 order of kInsertOrderRow; && stops at the first failed bind,
    // and the step is then skipped.
    bool ok = bind_text(st, 1, account_id) && bind_text(st, 2, o.order_id) && bind_text(st, 3, o.order_chain_id) &&
              bind_int(st, 4, o.version) && bind_text(st, 5, o.instrument) && bind_text(st, 6, o.side) &&
              bind_text(st, 7, o.order_type) && bind_text(st, 8, o.status) && bind_int(st, 9, final_status) &&
              bind_real(st, 10, o.quantity) && bind_real(st, 11, o.limit_price) &&
              bind_real(st, 12, o.average_price) && bind_real(st, 13, o.filled_quantity) &&
              bind_text(st, 14, o.tif) && bind_text(st, 15, o.issue_time) && bind_text(st, 16, o.transaction_time) &&
              bind_text(st, 17, raw);
    // Because of INSERT OR REPLACE and UNIQUE(order_id, version), logging the same order and
    // version again replaces the earlier row.
    if (ok) ok = sqlite3_step(st) == SQLITE_DONE;
    // Reset runs whatever the outcome, so the statement is ready for the next row.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);  // the bound texts point into `o` and `raw`
    return ok;
}

void write_event(Db& d, const LogEvent::Orders& e) {
    if (!d.insert) {
        // Prepared on the first event and kept for the thread's life; if preparing fails, this
        // event is dropped and the next event tries again.
        if (sqlite3_prepare_v3(d.db, kInsertOrderRow.data(), static_cast<int>(kInsertOrderRow.size()),
                               SQLITE_PREPARE_PERSISTENT, &d.insert, nullptr) != SQLITE_OK) {
            if (d.insert) sqlite3_finalize(d.insert);
            d.insert = nullptr;
            return;
        }
    }
    // Rows already written stay in the file, since each one commits on its own.
    for (const auto& o : e.orders)
        if (!write_row(d.insert, e.account_id, o)) return;
}

void logger_loop(Receiver<LogEvent> rx, std::filesystem::path path) {
    Db d;
    // thread_main still calls finish, so shutdown_and_wait reports success even when the database
    // never opened.
    if (!open_db(d, path)) return;  // the reason is deliberately not shown anywhere
    while (auto ev = rx.recv()) {
        // Returning closes the statement and connection through the Db destructor.
        if (std::holds_alternative<LogEvent::Shutdown>(ev->v)) return;
        write_event(d, std::get<LogEvent::Orders>(ev->v));
    }
}

void thread_main(Receiver<LogEvent> rx, std::filesystem::path path, std::shared_ptr<Progress> progress) {
    pthread_setname_np(pthread_self(), "order-logger");
    try {
        logger_loop(std::move(rx), std::move(path));
    } catch (...) {
        // Nothing of the order log may reach the UI; the thread just ends.
    }
    // Placed after the try block, so every exit, a thrown exception included, marks the thread
    // finished.
    progress->finish();
}

}  // namespace

std::filesystem::path default_orders_db_path() {
    const char* home = std::getenv("HOME");
    // With HOME unusable, the result is relative to the working folder:
    // ./.local/share/kelvix/orders.db.
    std::filesystem::path base = (home != nullptr && is_valid_utf8(home)) ? std::filesystem::path(home)
                                                                         : std::filesystem::path(".");
    return base / ".local" / "share" / "kelvix" / "orders.db";
}

std::expected<OrderLogger, std::string> OrderLogger::start() { return start(default_orders_db_path()); }

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path) {
    auto ch = make_channel<LogEvent>();
    // Shared with the thread, so it lives until both the thread and the logger are done with it.
    auto progress = std::make_shared<Progress>();
    try {
        std::thread t(thread_main, std::move(ch.rx), std::move(db_path), progress);
        t.detach();  // nobody joins it: it ends by itself when the queue closes
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    // The sender-only constructor leaves progress_ null; it is set here so shutdown_and_wait can
    // wait on this thread.
    OrderLogger l(std::move(ch.tx));
    l.progress_ = std::move(progress);
    return l;
}

OrderLogger::OrderLogger(Sender<LogEvent> tx) : tx_(std::move(tx)) {}

OrderLogger::~OrderLogger() = default;

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) {
    // After shutdown_and_wait has released tx_, calls return here and send nothing.
    if (orders.empty() || !tx_) return;
    try {
        tx_.send(LogEvent{LogEvent::Orders{std::string(account_id), orders}});
    } catch (...) {
        // Out of memory while copying: the log loses this list, the UI goes on.
    }
}

bool OrderLogger::shutdown_and_wait(std::chrono::milliseconds limit) {
    if (tx_) {
        tx_.send(LogEvent{LogEvent::Shutdown{}});
        // A default Sender replaces the old one, releasing this side of the channel and making
        // later log_orders calls no-ops.
        tx_ = Sender<LogEvent>();
    }
    // A logger built from a bare sender has no thread to wait for.
    if (!progress_) return true;
    std::unique_lock lk(progress_->mu);
    // With a predicate, wait_for returns its value, so the result is true if finished was set
    // before or during the wait and false on timeout.
    return progress_->cv.wait_for(lk, limit, [&] { return progress_->finished; });
}

}  // namespace kelvix::tui
