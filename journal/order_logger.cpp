#include "journal/order_logger.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/text/json_util.h"
#include "core/model/records_json.h"
#include "core/process/debug_log.h"
#include "core/process/private_files.h"

namespace kelvix {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct OrderLogger::Shared {
    explicit Shared(std::filesystem::path p) : db_path(std::move(p)) {}

    const std::filesystem::path db_path;
    // Rows given to log_orders that are not written, refused or replaced yet. Rows queued after
    // the thread ended stay counted: they are lost, and the loss line says so.
    std::atomic<size_t> outstanding{0};

    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<std::string> notice;

    // Rows written, refused or replaced: a caller waiting for the queue to empty is woken.
    void settled(size_t rows) {
        {
            std::lock_guard lk(mu);
            outstanding -= rows;
        }
        cv.notify_all();
    }
    void post(std::string text) {
        std::lock_guard lk(mu);
        notice = std::move(text);
    }
    void finish() {
        {
            std::lock_guard lk(mu);
            finished = true;
        }
        cv.notify_all();
    }
};

namespace {

using Shared = OrderLogger::Shared;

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

// The fields of an order that a row's columns and its JSON carry: all but the instruments JSON
// and the three times.
template <class O>
auto logged_fields(O& o) {
    return std::tie(o.account, o.order_id, o.order_code, o.version, o.client_order_id, o.action_code, o.leg_count,
                    o.order_type, o.instrument, o.status, o.final_status, o.side, o.tif, o.legs, o.issue_time,
                    o.transaction_time, o.order_chain_id, o.quantity, o.limit_price, o.average_price, o.filled_quantity,
                    o.remaining_quantity, o.reject_reason, o.time_in_force);
}

Order loggable_copy(const Order& o) {
    Order c;
    logged_fields(c) = logged_fields(o);
    return c;
}

// The rest goes at once: a list queued during an outage may be held for a long time.
void strip_unlogged(Order& o) {
    o.instruments.reset();
    o.created_time.reset();
    o.modified_time.reset();
    o.last_fill_time.reset();
}

bool same_row(const Order& a, const Order& b) { return logged_fields(a) == logged_fields(b); }

// The rows taken from the queue and not written yet, in queue order. Each list is kept as it
// came (the logger's own, or the shared one itself) and a row names its list and place in it, so
// taking a list in copies none of its orders.
class Pending {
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
    size_t take(LogEvent::Rows& got) {
        size_t dropped = 0;
        if (!got.owned.empty()) dropped += add(List{got.account, std::move(got.owned), nullptr});
        if (got.shared && !got.shared->empty()) dropped += add(List{std::move(got.account), {}, std::move(got.shared)});
        if (dead_ > 4096 && dead_ > live_) compact();
        return dropped;
    }

    const std::vector<Slot>& slots() const { return slots_; }
    const Order& order(const Slot& s) const { return lists_[s.list].orders()[s.index]; }
    const std::string& account(const Slot& s) const { return lists_[s.list].account; }
    size_t live() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Empties it. Gives its lists (null when there are none), for the caller to let go of where
    // it suits: a long list's orders take a while to free.
    std::shared_ptr<void> clear() {
        std::shared_ptr<void> lists;
        if (!lists_.empty()) {
            try {
                lists = std::make_shared<std::vector<List>>(std::move(lists_));
            } catch (...) {
                // Out of memory: they go here, below.
            }
        }
        slots_.clear();
        lists_.clear();
        // The table a long list needed is not emptied cell by cell for every short one after it.
        if (table_.size() > kSmallTable && used_ * 8 < table_.size()) table_ = std::vector<Cell>(kSmallTable);
        else if (used_ > 0) std::fill(table_.begin(), table_.end(), Cell{});
        used_ = live_ = dead_ = 0;
        return lists;
    }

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

    size_t add(List list) {
        const size_t n = list.orders().size();
        const size_t id = lists_.size();
        list.live = n;
        lists_.push_back(std::move(list));
        slots_.reserve(slots_.size() + n);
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
            if (!p.dropped && lists_[p.list].account == lists_[id].account && same_row(order(p), o)) {
                drop(p);
                ++dropped;
            } else {
                p.replaced_later = true;
            }
        }
        return dropped;
    }

    void drop(Slot& s) {
        s.dropped = true;
        --live_;
        ++dead_;
        List& l = lists_[s.list];
        if (--l.live == 0) {  // a list resent whole under an outage goes as soon as the next one comes
            l.owned = {};
            l.shared.reset();
        }
    }

    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kSmallTable = 64;

    static uint64_t key_hash(const Order& o) {
        uint64_t h = std::hash<std::string_view>{}(*o.order_id);
        h ^= static_cast<uint64_t>(*o.version) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }

    // Makes `slot` the newest of its order and version; gives the one that was, if any.
    size_t newest_becomes(const Order& o, size_t slot) {
        const uint64_t h = key_hash(o);
        const size_t mask = table_.size() - 1;
        for (size_t c = h & mask;; c = (c + 1) & mask) {
            Cell& cell = table_[c];
            if (cell.slot_plus_one == 0) {
                cell = Cell{h, slot + 1};
                ++used_;
                return kNone;
            }
            if (cell.hash != h) continue;
            const Order& other = order(slots_[cell.slot_plus_one - 1]);
            if (*other.version != *o.version || *other.order_id != *o.order_id) continue;
            return std::exchange(cell.slot_plus_one, slot + 1) - 1;
        }
    }

    // At most half full with `keys` keys.
    void fit_table(size_t keys) {
        size_t size = table_.empty() ? kSmallTable : table_.size();
        while (size < 2 * keys) size *= 2;
        if (size == table_.size()) return;
        std::vector<Cell> old = std::exchange(table_, std::vector<Cell>(size));
        const size_t mask = size - 1;
        for (const Cell& cell : old) {
            if (cell.slot_plus_one == 0) continue;
            size_t c = cell.hash & mask;
            while (table_[c].slot_plus_one != 0) c = (c + 1) & mask;
            table_[c] = cell;
        }
    }

    // Repeated lists under a long outage drop most rows: their slots go, and a list with fewer
    // rows left than half its orders gives them to a list of their own, so the memory held stays
    // within twice that of the rows still to write.
    void compact() {
        std::vector<List> lists;
        std::vector<size_t> moved_to(lists_.size(), kNone);
        std::vector<bool> rebuilt(lists_.size(), false);
        for (size_t l = 0; l < lists_.size(); ++l) {
            List& old = lists_[l];
            if (old.live == 0) continue;
            moved_to[l] = lists.size();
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
            Slot n = s;
            n.list = moved_to[s.list];
            if (rebuilt[s.list]) {
                List& fresh = lists[n.list];
                List& old = lists_[s.list];
                n.index = fresh.owned.size();
                if (old.shared) fresh.owned.push_back(loggable_copy((*old.shared)[s.index]));
                else fresh.owned.push_back(std::move(old.owned[s.index]));
            }
            slots.push_back(n);
        }
        lists_ = std::move(lists);
        slots_ = std::move(slots);
        table_.assign(table_.size(), Cell{});
        used_ = 0;
        for (size_t i = 0; i < slots_.size(); ++i) {
            const Order& o = order(slots_[i]);
            if (o.order_id && o.version) newest_becomes(o, i);
        }
        dead_ = 0;
    }

    std::vector<List> lists_;
    std::vector<Slot> slots_;
    std::vector<Cell> table_;  // order and version → newest slot, open addressing
    size_t used_ = 0;          // cells of `table_` taken
    size_t live_ = 0;
    size_t dead_ = 0;
};

bool bind_text(sqlite3_stmt* st, int i, std::string_view v, int& rc) {
    // SQLite stores the bytes as given; a broker's invalid UTF-8 reaches the column unchanged.
    return (rc = sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8)) == SQLITE_OK;
}
bool bind_text(sqlite3_stmt* st, int i, const std::string& v, int& rc) {
    return bind_text(st, i, std::string_view(v), rc);
}
bool bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v, int& rc) {
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return bind_text(st, i, std::string_view(*v), rc);
}
bool bind_int(sqlite3_stmt* st, int i, const std::optional<int64_t>& v, int& rc) {
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return (rc = sqlite3_bind_int64(st, i, *v)) == SQLITE_OK;
}
bool bind_real(sqlite3_stmt* st, int i, const std::optional<double>& v, int& rc) {
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return (rc = sqlite3_bind_double(st, i, *v)) == SQLITE_OK;
}

struct StepResult {
    int rc = SQLITE_DONE;
    std::string message;  // set when rc is not SQLITE_DONE
};

// The row's JSON into `out` (emptied first).
void make_row_json(std::string& out, const Order& o) {
    out.clear();
    try {
        append_order_log_json(out, o);
    } catch (...) {
        out.clear();  // only allocation can fail here; the row still goes in
    }
}

// Binds and steps one row whose JSON is `raw`.
StepResult step_row(sqlite3* db, sqlite3_stmt* st, const std::string& account_id, const Order& o,
                    std::string_view raw) {
    std::optional<int64_t> final_status;
    if (o.final_status) final_status = *o.final_status ? 1 : 0;
    int rc = SQLITE_OK;
    bool ok =
        bind_text(st, 1, account_id, rc) && bind_text(st, 2, o.order_id, rc) &&
        bind_text(st, 3, o.order_chain_id, rc) && bind_int(st, 4, o.version, rc) &&
        bind_text(st, 5, o.instrument, rc) && bind_text(st, 6, o.side, rc) && bind_text(st, 7, o.order_type, rc) &&
        bind_text(st, 8, o.status, rc) && bind_int(st, 9, final_status, rc) && bind_real(st, 10, o.quantity, rc) &&
        bind_real(st, 11, o.limit_price, rc) && bind_real(st, 12, o.average_price, rc) &&
        bind_real(st, 13, o.filled_quantity, rc) && bind_text(st, 14, o.tif, rc) &&
        bind_text(st, 15, o.issue_time, rc) && bind_text(st, 16, o.transaction_time, rc) && bind_text(st, 17, raw, rc);
    StepResult r;
    if (!ok) {
        r.rc = rc;
        r.message = sqlite3_errstr(rc);
    } else if ((rc = sqlite3_step(st)) != SQLITE_DONE) {
        r.rc = rc;
        r.message = sqlite3_errmsg(db);
    }
    sqlite3_reset(st);  // the bindings stay until the batch is over: see Unbind
    return r;
}

// `raw` is the caller's buffer for the row's JSON, kept from row to row so that its memory is
// allocated once per batch rather than once per row.
StepResult write_row(sqlite3* db, sqlite3_stmt* st, const std::string& account_id, const Order& o, std::string& raw) {
    make_row_json(raw, o);
    return step_row(db, st, account_id, o, raw);
}

// The writer's second thread, for large batches. It makes the JSON texts of a batch's rows while
// the writer's thread steps the rows before them: the orders come from another thread, so a text
// costs about as much as SQLite's own work for the row. Both threads take the next row nobody has
// taken, so the writer's thread never waits for the other one to wake up; it waits only for a
// text the other thread is in the middle of. Between begin() and end() nothing may change the
// batch's rows. Between batches it lets go of the lists written, so that the writer's thread is
// ready for the next list at once.
class BatchHelper {
public:
    BatchHelper() = default;
    BatchHelper(const BatchHelper&) = delete;
    BatchHelper& operator=(const BatchHelper&) = delete;
    ~BatchHelper() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // A batch of `n` rows, row i's order given by `order_at(i)` (null for a row not written).
    // False when the other thread cannot be had: the caller makes its texts itself.
    template <class OrderAt>
    bool begin(size_t n, OrderAt order_at) {
        if (!start()) return false;
        try {
            if (texts_.size() < n) texts_.resize(n);
            if (orders_.size() < n) {
                orders_.resize(n);
                ready_ = std::make_unique<std::atomic<bool>[]>(n);
            }
        } catch (...) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            orders_[i] = order_at(i);
            ready_[i].store(false, std::memory_order_relaxed);
        }
        next_.store(0, std::memory_order_relaxed);
        {
            std::lock_guard lk(mu_);
            n_ = n;
            open_ = true;
            ++batch_;
        }
        cv_.notify_one();
        return true;
    }

    // Row i's text, made here when the other thread has not taken it yet.
    std::string_view text(size_t i) {
        while (!ready_[i].load(std::memory_order_acquire)) {
            if (size_t j = next_.fetch_add(1, std::memory_order_relaxed); j < n_) make(j);
            else std::this_thread::yield();  // the other thread is making row i
        }
        return texts_[i];
    }

    // Waits until the other thread has let go of the batch. Called again, it does nothing.
    void end() {
        std::unique_lock lk(mu_);
        if (!open_) return;
        open_ = false;
        cv_.wait(lk, [&] { return !busy_; });
    }

    // Lists written, freed by the other thread once it has no texts to make; here, when there
    // is no other thread or it has not freed the ones before yet.
    void let_go(std::shared_ptr<void> lists) {
        if (!lists || !thread_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            if (written_.size() >= kMaxWritten) return;
            written_.push_back(std::move(lists));
        }
        cv_.notify_one();
    }

private:
    static constexpr size_t kMaxWritten = 4;

    bool start() {
        if (thread_.joinable()) return true;
        if (failed_) return false;
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (...) {
            failed_ = true;  // no thread: the writer's thread makes every text
        }
        return !failed_;
    }

    void serve() {
        pthread_setname_np(pthread_self(), "order-log-json");
        std::unique_lock lk(mu_);
        uint64_t seen = 0;
        for (;;) {
            cv_.wait(lk, [&] { return quit_ || (open_ && batch_ != seen) || !written_.empty(); });
            if (quit_) return;  // what is still to be freed goes with the destructor
            if (!open_ || batch_ == seen) {
                std::shared_ptr<void> lists = std::move(written_.front());
                written_.pop_front();
                lk.unlock();
                lists.reset();
                lk.lock();
                continue;
            }
            seen = batch_;
            busy_ = true;
            const size_t n = n_;
            lk.unlock();
            for (size_t j; (j = next_.fetch_add(1, std::memory_order_relaxed)) < n;) make(j);
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    void make(size_t i) {
        if (orders_[i]) make_row_json(texts_[i], *orders_[i]);
        ready_[i].store(true, std::memory_order_release);
    }

    std::vector<std::string> texts_;
    std::vector<const Order*> orders_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<size_t> next_{0};  // the next row nobody has taken

    std::mutex mu_;
    std::condition_variable cv_;
    size_t n_ = 0;        // rows of the batch
    uint64_t batch_ = 0;  // counts the batches begun
    bool open_ = false;   // between begin() and end()
    bool busy_ = false;   // the other thread is taking rows of the batch
    bool quit_ = false;
    bool failed_ = false;
    std::deque<std::shared_ptr<void>> written_;  // lists to let go of
    std::thread thread_;
};

// Every row binds all of the statement's parameters, so one row's bindings never reach the next
// row; they are let go of once per batch, since the texts they point into are the batch's orders
// and its row texts.
struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() { sqlite3_clear_bindings(st); }
};

// The failures that belong to the row rather than to the database: writing it again would fail
// again, wherever and whenever.
bool row_refused(int rc) {
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE: return true;
        default: return false;
    }
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }
std::string opt_text(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("none"); }

// From this many rows on, a batch's JSON texts are made beside its rows by a second thread, at
// most a window of rows at a time.
constexpr size_t kHelpedRows = 64;
constexpr size_t kTextWindow = 1024;

// The thread's side: the connection (closed while the database is unavailable), the rows taken
// from the queue and the retry clock.
class Writer {
public:
    Writer(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t, std::shared_ptr<Shared> shared)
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
        const auto& slots = pending_.slots();
        // The texts are made a window of rows at a time, so that a long backlog's are not all
        // held at once.
        for (size_t from = 0; from < slots.size(); from += kTextWindow) {
            const size_t n = std::min(kTextWindow, slots.size() - from);
            auto written = [&](size_t i) -> const Order* {
                const Pending::Slot& s = slots[from + i];
                return s.dropped || s.replaced_later ? nullptr : &pending_.order(s);
            };
            // A handful of rows is not worth waking another thread for.
            const bool helped = n >= kHelpedRows && helper_.begin(n, written);
            for (size_t i = 0; i < n; ++i) {
                const Order* o = written(i);
                if (!o) continue;
                std::string_view json;
                if (helped) {
                    json = helper_.text(i);
                } else {
                    make_row_json(raw_, *o);
                    json = raw_;
                }
                StepResult r = step_row(db_, insert_, pending_.account(slots[from + i]), *o, json);
                if (r.rc == SQLITE_DONE) continue;
                helper_.end();
                rollback();
                if (row_refused(r.rc)) return write_one_by_one();
                return std::unexpected(write_error(r.message));
            }
            helper_.end();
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
        const size_t rows = pending_.slots().size();
        shared_->settled(pending_.live());
        std::shared_ptr<void> lists = pending_.clear();
        if (rows >= kHelpedRows) helper_.let_go(std::move(lists));
    }

    Receiver<LogEvent> rx_;
    std::filesystem::path path_;
    OrderLogTimings t_;
    std::shared_ptr<Shared> shared_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::optional<std::pair<dev_t, ino_t>> file_id_;  // of the open file, see remember_file
    std::string raw_;                                 // the JSON of the row being written
    Pending pending_;
    // For a large batch. Declared after the rows it reads, so that it is ended first: when an
    // exception leaves a batch open, its destructor waits for the other thread to finish the
    // batch's texts before the rows they are made from are freed.
    BatchHelper helper_;
    bool failing_ = false;   // the last attempt failed; the notice has been posted
    bool stopping_ = false;  // shutdown received or every sender gone: nothing more will come
    Clock::time_point next_try_{};
    Clock::time_point give_up_at_{};
};

void thread_main(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t, std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "order-logger");
    try {
        Writer w(std::move(rx), std::move(path), t, shared);
        w.run();
    } catch (...) {
        // Out of memory: the thread ends; the rows it held stay counted as not written.
    }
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
    auto shared = std::make_shared<Shared>(db_path);
    try {
        std::thread t(thread_main, std::move(ch.rx), std::move(db_path), timings, shared);
        t.detach();  // nobody joins it: it ends by itself once the queue is closed and written
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    OrderLogger l(std::move(ch.tx));
    l.shared_ = std::move(shared);
    return l;
}

OrderLogger::OrderLogger(Sender<LogEvent> tx) : tx_(std::move(tx)) {}

OrderLogger::~OrderLogger() = default;

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) {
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
    return shared_->outstanding == 0;
}

std::string OrderLogger::loss_line() const {
    size_t n = unwritten();
    if (n == 0) return {};
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(shared_->db_path, ec);
    if (ec) shown = shared_->db_path;
    return fmt::format("Order log: {} {} not written to {}\n", n, n == 1 ? "row" : "rows",
                       shown.lexically_normal().string());
}

}  // namespace kelvix
