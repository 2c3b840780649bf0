#include "journal/order_log_writer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/process/debug_log.h"
#include "core/process/private_files.h"
#include "journal/order_row.h"
#include "journal/pending_rows.h"

namespace kelvix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A field as the debug line names it ("none" when absent).
std::string opt_text(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }
std::string opt_text(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("none"); }

// While the quit waits, a database that failed is tried again this often (the pause of a running
// session would outlast the whole drain).
constexpr milliseconds kDrainRetry{100};

// The page size of a database file this thread creates (8 KiB). A batch of a thousand rows
// dirties a few hundred pages (the rows, and the UNIQUE index, where every resent order's new
// version lands on its own leaf), and SQLite puts each dirty page into the WAL with two write
// calls; those calls, not the sync at the commit, are most of what a batch waits for. Twice the
// default 4 KiB halves them for the same bytes. Larger pages would save more calls but make even
// a small log's WAL need several times the room, which a nearly full disk may not have.
constexpr const char* kNewFilePageSize = "PRAGMA page_size=8192;";
// SQLite checkpoints once the WAL holds 1000 pages, a count: at the default 4 KiB that is 4 MB.
// The threshold is kept in bytes whatever the file's page size, so that the WAL file and the
// checkpoint that runs inside a commit stay the size they are with 4 KiB pages.
constexpr int64_t kCheckpointWalBytes = 1000 * 4096;

// The thread's side: the connection (closed while the database is unavailable), the rows taken
// from the queue and the retry clock.
class Writer {
public:
    Writer(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t, std::shared_ptr<LogProgress> shared)
        : rx_(std::move(rx)), path_(std::move(path)), t_(t), shared_(std::move(shared)) {}
    ~Writer() { close(); }

    void run() {
        attempt();  // opened at once, so that a database that cannot be had is told at connect
        for (;;) {
            take_queued();
            if (stopping_ && pending_.empty()) return;
            if (failing_ && Clock::now() < next_try_) continue;
            attempt();
            if (failing_ && stopping_ && Clock::now() >= give_up_at_) {
                write_debug_line(fmt::format("order log gave up: {} rows not written to {}\n",
                                             shared_->outstanding.load(), path_.string()));
                return;
            }
        }
    }

private:
    // Moves what is queued into `pending_`; waits for the first event only when there is nothing
    // else to do: no rows to write, or a pause before the next attempt.
    void take_queued() {
        std::optional<LogEvent> first;
        const auto now = Clock::now();
        if (failing_ && now < next_try_) {
            if (stopping_) std::this_thread::sleep_until(next_try_);  // nothing more can arrive
            else first = rx_.recv_for(std::chrono::ceil<milliseconds>(next_try_ - now));
        } else if (!failing_ && !stopping_ && pending_.empty()) {
            first = rx_.recv();
        }
        if (first) absorb(std::move(*first));
        bool closed = false;
        for (LogEvent& ev : rx_.drain(closed)) absorb(std::move(ev));
        // Dropping the logger without a shutdown message ends the thread the same way.
        if (closed && !stopping_) begin_stop();
    }

    void absorb(LogEvent&& ev) {
        if (std::holds_alternative<LogEvent::Shutdown>(ev.v)) {
            begin_stop();
            return;
        }
        if (size_t dropped = pending_.take(std::get<LogEvent::Rows>(ev.v))) shared_->settled(dropped);
    }

    void begin_stop() {
        if (stopping_) return;
        stopping_ = true;
        give_up_at_ = Clock::now() + t_.drain_give_up;
        next_try_ = Clock::now();  // a failed database is tried again at once, not after the pause
    }

    void attempt() {
        if (!db_) {
            if (auto st = open(); !st) return fail(st.error());
            remember_file();
        }
        if (!pending_.empty()) {
            if (auto st = file_still_at_path(); !st) return fail(st.error());
            if (auto st = write_pending(); !st) return fail(st.error());
        }
        if (failing_) {
            failing_ = false;
            shared_->post("Order log resumed");
            write_debug_line("order log resumed\n");
        }
        if (stopping_) give_up_at_ = Clock::now() + t_.drain_give_up;
    }

    void fail(const std::string& why) {
        // Opened afresh next time: the file may have been replaced or its table dropped meanwhile.
        close();
        if (!failing_) {
            failing_ = true;
            shared_->post(fmt::format("Order log unavailable: {} — retrying", why));
            write_debug_line(fmt::format("order log unavailable: {}\n", why));
        }
        next_try_ = Clock::now() + (stopping_ ? std::min(t_.retry_interval, kDrainRetry) : t_.retry_interval);
    }

    // The file the connection writes to, as the path named it just after the open; none for a
    // URI or a name that is no file.
    void remember_file() {
        file_id_.reset();
        struct stat st {};
        if (!path_.native().starts_with("file:") && ::stat(path_.c_str(), &st) == 0)
            file_id_ = std::make_pair(st.st_dev, st.st_ino);
    }

    // Rows written into a file that was removed (its folder deleted under a running session) or
    // replaced would sit where nobody finds them. Failing here closes the connection; the retry
    // makes the file and its table afresh at the path.
    std::expected<void, std::string> file_still_at_path() {
        if (!file_id_) return {};
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == *file_id_) return {};
        // SQLite neither checkpoints nor deletes the WAL of a moved file when it closes it, and
        // a WAL left at the path would be replayed into the new file there. What it holds goes
        // into the old file now (its rows stay there) and it is emptied.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return std::unexpected(fmt::format("{} was removed", path_.string()));
    }

    // During the drain no wait may outlast the give-up time.
    int busy_ms() const {
        milliseconds ms = t_.busy_timeout;
        if (stopping_) {
            auto left = std::chrono::ceil<milliseconds>(give_up_at_ - Clock::now());
            ms = std::clamp(left, milliseconds(1), ms);
        }
        return static_cast<int>(std::min<int64_t>(ms.count(), INT32_MAX));
    }

    std::expected<void, std::string> open() {
        std::error_code ec;
        if (path_.has_parent_path()) {
            ec = create_private_dirs(path_.parent_path());
            if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
        }
        // SQLite would create the file 0644, and its journal and WAL files take the file's mode.
        if (!path_.native().starts_with("file:")) create_private_file(path_);  // a URI is SQLite's to read
        // The connection is this thread's alone, so SQLite's own mutex is not needed.
        int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK)
            return std::unexpected(
                fmt::format("Failed to open orders DB: {}", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
        sqlite3_busy_timeout(db_, busy_ms());
        // Only an empty file takes it, and only before the WAL mode is set, which writes the
        // file's first page; a file that has pages keeps its size and SQLite ignores the
        // request. Its failure changes nothing but the speed.
        sqlite3_exec(db_, kNewFilePageSize, nullptr, nullptr, nullptr);
        // Write-ahead journal: outside readers can read while this thread writes.
        if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(fmt::format("Failed to set WAL mode: {}", sqlite3_errmsg(db_)));
        const std::string create(kCreateOrdersTable);
        if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(fmt::format("Failed to create orders table: {}", sqlite3_errmsg(db_)));
        if (int page = page_size(); page > 0)
            sqlite3_wal_autocheckpoint(db_, static_cast<int>(std::max<int64_t>(1, kCheckpointWalBytes / page)));
        if (sqlite3_prepare_v3(db_, kInsertOrderRow.data(), static_cast<int>(kInsertOrderRow.size()),
                               SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK)
            return std::unexpected(fmt::format("Failed to prepare the order row: {}", sqlite3_errmsg(db_)));
        return {};
    }

    // The file's page size; 0 when it cannot be read (SQLite's own checkpoint threshold stays).
    int page_size() {
        sqlite3_stmt* st = nullptr;
        int page = 0;
        if (sqlite3_prepare_v2(db_, "PRAGMA page_size;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            page = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return page;
    }

    void close() {
        if (insert_) sqlite3_finalize(insert_);
        insert_ = nullptr;
        if (db_) sqlite3_close_v2(db_);  // rolls back a transaction left open
        db_ = nullptr;
    }

    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string write_error(std::string_view message) const {
        return fmt::format("Failed to write orders: {}", message);
    }
    void rollback() {
        if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
    }

    // Every pending row in one transaction, without the rows a later pending row of the same
    // order and version replaces. A refused row rolls it all back and the rows go in one by one.
    std::expected<void, std::string> write_pending() {
        sqlite3_busy_timeout(db_, busy_ms());
        if (!exec("BEGIN IMMEDIATE")) return std::unexpected(write_error(sqlite3_errmsg(db_)));
        Unbind unbind{insert_};
        for (const PendingRows::Slot& s : pending_.slots()) {
            if (s.dropped || s.replaced_later) continue;
            StepResult r = write_row(db_, insert_, pending_.account(s), pending_.order(s), raw_);
            if (r.rc == SQLITE_DONE) continue;
            rollback();
            if (row_refused(r.rc)) return write_one_by_one();
            return std::unexpected(write_error(r.message));
        }
        if (!exec("COMMIT")) {
            std::string why = write_error(sqlite3_errmsg(db_));
            rollback();
            return std::unexpected(why);
        }
        done();
        return {};
    }

    // Each row on its own statement, so that a refused one is left out alone; the rest are
    // committed together. Every row is written here, replaced ones too: the row that replaces
    // one may be the refused row. A trigger that raises ROLLBACK takes the transaction with the
    // row; the pass then starts again without that row.
    std::expected<void, std::string> write_one_by_one() {
        auto& slots = pending_.slots();
        Unbind unbind{insert_};
        std::vector<std::optional<std::string>> refused(slots.size());
        for (;;) {
            if (!exec("BEGIN IMMEDIATE")) return std::unexpected(write_error(sqlite3_errmsg(db_)));
            bool again = false;
            for (size_t i = 0; i < slots.size() && !again; ++i) {
                if (slots[i].dropped || refused[i]) continue;
                StepResult r = write_row(db_, insert_, pending_.account(slots[i]), pending_.order(slots[i]), raw_);
                if (r.rc == SQLITE_DONE) continue;
                if (!row_refused(r.rc)) {
                    rollback();
                    return std::unexpected(write_error(r.message));
                }
                refused[i] = std::move(r.message);
                again = sqlite3_get_autocommit(db_) != 0;
            }
            if (again) continue;
            if (!exec("COMMIT")) {
                std::string why = write_error(sqlite3_errmsg(db_));
                rollback();
                return std::unexpected(why);
            }
            break;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!refused[i]) continue;
            const Order& o = pending_.order(slots[i]);
            write_debug_line(fmt::format("order log left out order {} version {}: {}\n", opt_text(o.order_id),
                                         opt_text(o.version), *refused[i]));
        }
        done();
        return {};
    }

    void done() {
        shared_->settled(pending_.live());
        pending_.clear();
    }

    Receiver<LogEvent> rx_;
    std::filesystem::path path_;
    OrderLogTimings t_;
    std::shared_ptr<LogProgress> shared_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::optional<std::pair<dev_t, ino_t>> file_id_;  // of the open file, see remember_file
    std::string raw_;                                 // the JSON of the row being written
    PendingRows pending_;
    bool failing_ = false;   // the last attempt failed; the notice has been posted
    bool stopping_ = false;  // shutdown received or every sender gone: nothing more will come
    Clock::time_point next_try_{};
    Clock::time_point give_up_at_{};
};

}  // namespace

void run_order_log_thread(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t,
                          std::shared_ptr<LogProgress> shared) {
    Writer w(std::move(rx), std::move(path), t, std::move(shared));
    w.run();
}

}  // namespace kelvix
