/*
 * Tests OrderLogger by starting it on a database in a temporary folder, queueing order lists with
 * log_orders, waiting for its writer thread with shutdown_and_wait, and then reading the orders
 * table back through a separate read-only sqlite connection. Small helpers build bare orders, hold
 * another connection's write transaction to stall the writer, and poll until rows appear so the
 * writer's set-up is known to be done. The cases cover one row per order and version, the schema,
 * WAL mode and raw JSON, invalid UTF-8, shutdown draining and its bounded wait, a failed set-up,
 * the default path under HOME, and queueing onto a caller's channel with no thread.
 */
#include "tui/order_logger.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kelvix::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Removes the folder and everything in it when the test ends; remove_all takes an error_code so a
// failed removal does not throw out of the destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/kelvix_orderlog_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Row {
    int64_t id = 0;
    // Optional so that a SQL NULL reads as nullopt, which lets the tests tell a NULL column apart
    // from an empty string or a zero.
    std::optional<std::string> account_id, order_id, status, instrument, raw_json;
    std::optional<int64_t> version, final_status;
    std::optional<double> limit_price;
};

// Copies by sqlite3_column_bytes rather than up to the first zero byte, so the exact stored bytes
// come back; the invalid UTF-8 test compares them byte for byte.
std::optional<std::string> col_text(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}
std::optional<int64_t> col_int(sqlite3_stmt* st, int i) {
    // Only the INTEGER storage class counts: a NULL or a value stored as text or real reads as
    // nullopt, so an unset final_status shows up as nullopt.
    if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// Reads the table back through a connection of its own, as an outside tool would.
std::vector<Row> read_rows(const fs::path& db_path) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // sqlite may hand back a handle even when the open fails, so it is closed here too;
    // ADD_FAILURE marks the test failed without aborting, and the empty vector then fails the
    // caller's size check.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, account_id, order_id, version, status, final_status, instrument, raw_json, "
                       "limit_price FROM orders ORDER BY id",
                       -1, &st, nullptr);
    // A prepare that failed, for example because no orders table exists yet, leaves st null and
    // ends the loop with no rows.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        r.id = sqlite3_column_int64(st, 0);
        r.account_id = col_text(st, 1);
        r.order_id = col_text(st, 2);
        r.version = col_int(st, 3);
        r.status = col_text(st, 4);
        r.final_status = col_int(st, 5);
        r.instrument = col_text(st, 6);
        r.raw_json = col_text(st, 7);
        // Read only when the value is stored as a real; a NULL, or a value stored as an integer,
        // leaves limit_price as nullopt.
        if (sqlite3_column_type(st, 8) == SQLITE_FLOAT) r.limit_price = sqlite3_column_double(st, 8);
        rows.push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

Order order(std::optional<std::string> id, std::optional<int64_t> version, std::string status = "WORKING") {
    Order o;
    // Set to a marker so a test can tell the event's account, which the logger stores, from the
    // order's own field.
    o.account = "own-field";
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

OrderLogger started(const fs::path& db) {
    auto l = OrderLogger::start(db);
    // EXPECT rather than ASSERT, because a fatal assertion cannot leave a function that returns a
    // value; the message carries start's error text.
    EXPECT_TRUE(l) << (l ? "" : l.error());
    return std::move(*l);
}

TEST(OrderLogger, OneRowPerOrderAndVersion) {
    TempDir tmp;
    const fs::path db = tmp.path / "a" / "orders.db";
    OrderLogger log = started(db);
    Order f = order("1", 1);
    f.final_status = false;
    Order t = order("2", 1);
    t.final_status = true;
    t.limit_price = 1.5;
    log.log_orders("ACC", {f, t});
    // An empty list leaves the table unchanged; the row count below shows that nothing was added
    // for it.
    log.log_orders("ACC", {});                         // queues nothing
    log.log_orders("ACC", {order("1", 2)});            // a new version adds a row
    log.log_orders("ACC", {order("1", 1, "FILLED")});  // the same version replaces the row
    log.log_orders("ACC", {order("3", std::nullopt)});
    log.log_orders("ACC", {order("3", std::nullopt)});  // no version: a row every time
    ASSERT_TRUE(log.shutdown_and_wait(10s));

    auto rows = read_rows(db);
    // Trace by id: 1 is order 1 v1 and 2 is order 2, both from the first event; 3 is order 1 v2;
    // order 1 v1 FILLED removes id 1 and takes id 4; then order 3 twice gives ids 5 and 6. Read
    // back ordered by id, that is 2, 1 v2, 1 v1, 3, 3.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].order_id, "2");
    EXPECT_EQ(rows[0].final_status, 1);
    EXPECT_EQ(rows[0].limit_price, 1.5);
    EXPECT_EQ(rows[0].account_id, "ACC");  // the event's account, not the order's own field
    EXPECT_EQ(rows[1].order_id, "1");
    EXPECT_EQ(rows[1].version, 2);
    EXPECT_EQ(rows[2].order_id, "1");
    EXPECT_EQ(rows[2].version, 1);
    EXPECT_EQ(rows[2].status, "FILLED");
    EXPECT_GT(rows[2].id, rows[0].id);     // replaced: a new id behind the rows written before it
    // The replacing order never set final_status, so the earlier row's false is not carried over:
    // the row takes the new order's fields whole.
    EXPECT_EQ(rows[2].final_status, std::nullopt);
    EXPECT_EQ(rows[3].order_id, "3");
    EXPECT_EQ(rows[4].order_id, "3");
    EXPECT_FALSE(rows[3].version);
    // The first occurrence of the finalStatus key in the JSON must be the one with a null value.
    EXPECT_EQ(rows[1].raw_json->find("\"finalStatus\":null"), rows[1].raw_json->find("\"finalStatus\""));
}

TEST(OrderLogger, TableJournalAndRawJson) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    Order o;
    o.order_id = "42";
    log.log_orders("A1", {o});
    Order f = order("7", 1);
    f.final_status = false;
    log.log_orders("A1", {f});
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    auto rows = read_rows(db);
    ASSERT_EQ(rows.size(), 2u);
    // The JSON carries every key in a fixed order, with null for each field left unset; account is
    // null here because the order's own field was never set.
    EXPECT_EQ(rows[0].raw_json,
              R"({"account":null,"orderId":"42","orderCode":null,"version":null,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
              R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
              R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
              R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
              R"("timeInForce":null})");
    // false is stored as the integer 0 in the column and as false in the JSON, and never as null.
    EXPECT_EQ(rows[1].final_status, 0);
    EXPECT_NE(rows[1].raw_json->find(R"("finalStatus":false)"), std::string::npos);

    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(c, "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('orders')", -1,
                       &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 "id INTEGER, logged_at TEXT, account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, "
                 "instrument TEXT, side TEXT, order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, "
                 "limit_price REAL, average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, "
                 "transaction_time TEXT, raw_json TEXT");
    sqlite3_finalize(st);
    sqlite3_close(c);
}

TEST(OrderLogger, InvalidUtf8KeepsTheThreadAndTheEvent) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    Order bad = order("1", 1);
    // Two bytes that are not valid UTF-8; the account below ends on a lead byte that has no
    // continuation.
    bad.instrument = "AB\xff\xfe";
    log.log_orders("A\xc3", {bad, order("2", 1)});
    log.log_orders("A1", {order("3", 1)});
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    auto rows = read_rows(db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].instrument, "AB\xff\xfe");  // the column keeps the bytes
    EXPECT_EQ(rows[0].account_id, "A\xc3");
    // In the JSON each of the two invalid bytes becomes one U+FFFD replacement character (EF BF
    // BD), while the column above keeps the raw bytes.
    EXPECT_NE(rows[0].raw_json->find("\"instrument\":\"AB\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
    // The other order of the same event, and the event after it, are still written: bad text costs
    // neither the thread nor the rest of the event.
    EXPECT_EQ(rows[1].order_id, "2");
    EXPECT_EQ(rows[2].order_id, "3");
}

TEST(OrderLogger, QuitWritesEverythingQueuedBeforeShutdown) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    for (int e = 0; e < 10; ++e) {
        std::vector<Order> list;
        // Version e differs on each pass, so 10 events of 20 ids give 200 distinct order and
        // version pairs, hence 200 rows and no replacements.
        for (int i = 0; i < 20; ++i) list.push_back(order(std::to_string(i), e));
        log.log_orders("A1", list);
    }
    ASSERT_TRUE(log.shutdown_and_wait(5s));
    EXPECT_EQ(read_rows(db).size(), 200u);
    log.log_orders("A1", {order("late", 1)});  // after shutdown: dropped without notice
    // A second shutdown_and_wait after a finished one still returns true.
    EXPECT_TRUE(log.shutdown_and_wait(1s));
}

TEST(OrderLogger, SetUpFailureEndsOnlyTheThread) {
    TempDir tmp;
    { std::ofstream(tmp.path / "file") << "x"; }
    auto log = OrderLogger::start(tmp.path / "file" / "sub" / "orders.db");
    // start still succeeds: the set-up failure happens on the writer thread and ends only that
    // thread.
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->shutdown_and_wait(5s));
    auto log2 = OrderLogger::start(tmp.path / "file" / "sub" / "orders.db");
    ASSERT_TRUE(log2);
    for (int i = 0; i < 3; ++i) log2->log_orders("A1", {order("1", 1)});  // never blocks, never throws
    EXPECT_TRUE(log2->shutdown_and_wait(5s));
}

struct EnvGuard {
    std::optional<std::string> home;
    // Captured when the guard is built, before the test changes the working folder.
    fs::path cwd = fs::current_path();
    EnvGuard() {
        if (const char* h = std::getenv("HOME")) home = h;
    }
    ~EnvGuard() {
        // HOME is set back if it had a value, and unset if it had none, so the tests that follow
        // see the same environment.
        if (home) setenv("HOME", home->c_str(), 1);
        else unsetenv("HOME");
        fs::current_path(cwd);
    }
};

TEST(OrderLogger, DatabaseUnderHomeOrTheWorkingFolder) {
    EnvGuard guard;
    TempDir tmp;
    setenv("HOME", tmp.path.c_str(), 1);
    EXPECT_EQ(default_orders_db_path(), tmp.path / ".local/share/kelvix/orders.db");
    setenv("HOME", "/bad\xff", 1);
    // A HOME holding an invalid UTF-8 byte falls back to the same relative path as an unset HOME.
    EXPECT_EQ(default_orders_db_path(), fs::path("./.local/share/kelvix/orders.db"));

    unsetenv("HOME");
    fs::current_path(tmp.path);
    EXPECT_EQ(default_orders_db_path(), fs::path("./.local/share/kelvix/orders.db"));
    // With no argument start uses the default path, here relative to the working folder tmp, so
    // the rows land under tmp.
    auto log = OrderLogger::start();
    ASSERT_TRUE(log);
    log->log_orders("A1", {order("1", 1)});
    ASSERT_TRUE(log->shutdown_and_wait(10s));
    EXPECT_EQ(read_rows(tmp.path / ".local/share/kelvix/orders.db").size(), 1u);
}

// Another process's write transaction, on a connection of its own.
struct WriteLock {
    // A second connection whose BEGIN IMMEDIATE takes the database's write lock, so the logger's
    // writes have to wait on it.
    sqlite3* db = nullptr;
    explicit WriteLock(const fs::path& path) {
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    void release() {
        // The null check lets release run twice, once by hand and once from the destructor.
        if (!db) return;
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
    ~WriteLock() { release(); }
};

// Waits until the writer has written `n` rows, so that its set-up is known to be done.
bool wait_rows(const fs::path& db, size_t n) {
    for (int i = 0; i < 500; ++i) {
        // The exists check comes first because read_rows reports a failure when the file cannot be
        // opened; about 5 s of polling in all, 500 tries of 10 ms.
        if (fs::exists(db) && read_rows(db).size() >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(OrderLogger, LockHeldPastTheBusyTimeoutSkipsTheRestOfThatEventOnly) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    log.log_orders("A1", {order("0", 1)});
    // Waiting here ensures the writer has opened and set up the database before the lock is taken,
    // so only the next event meets the lock.
    ASSERT_TRUE(wait_rows(db, 1));
    {
        WriteLock lock(db);
        log.log_orders("A1", {order("1", 1), order("2", 1)});
        // Longer than the 5000 ms busy timeout: the writer gives up on this event.
        std::this_thread::sleep_for(6s);
    }
    log.log_orders("A1", {order("3", 1)});
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    auto rows = read_rows(db);
    // Orders 1 and 2 share the event that timed out and are both missing; order 3, queued after
    // the lock was released, is written.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].order_id, "0");
    EXPECT_EQ(rows[1].order_id, "3");
}

bool has_thread_named(const std::string& name) {
    // Reads the name of each of the process's threads from /proc, so this check works only on
    // Linux.
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) return true;
    }
    return false;
}

TEST(OrderLogger, ShutdownWaitIsBounded) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    log.log_orders("A1", {order("0", 1)});
    ASSERT_TRUE(wait_rows(db, 1));
    WriteLock lock(db);
    log.log_orders("A1", {order("1", 1)});
    // The wait gives up after 200 ms and returns false, but the writer thread stays alive, as the
    // next check shows.
    EXPECT_FALSE(log.shutdown_and_wait(200ms));  // stuck behind the lock: the caller goes on
    EXPECT_TRUE(has_thread_named("order-logger"));
    lock.release();
    // shutdown_and_wait may be called again after it timed out; once the lock is released, both
    // rows are written.
    EXPECT_TRUE(log.shutdown_and_wait(10s));  // the busy retry gets through once the lock is gone
    EXPECT_EQ(read_rows(db).size(), 2u);
}

TEST(OrderLogger, QueuesOntoAnOwnedChannel) {
    auto ch = make_channel<LogEvent>();
    // A logger built on a caller's sender starts no thread: its events stay in this channel, where
    // the test reads them back.
    OrderLogger log(ch.tx);
    ch.tx = Sender<LogEvent>();
    Order o = order("1", 1);
    o.legs = std::vector<OrderLeg>{OrderLeg{}};
    std::vector<Order> list{o};
    log.log_orders("A1", list);
    // Clearing the caller's list after queueing leaves the queued legs at size one, so log_orders
    // queued a deep copy.
    list[0].legs->clear();  // the queued copy is the logger's own
    log.log_orders("A1", {});
    EXPECT_TRUE(log.shutdown_and_wait(0ms));  // no thread to wait for
    auto first = ch.rx.recv_for(0ms);
    ASSERT_TRUE(first);
    auto& e = std::get<LogEvent::Orders>(first->v);
    EXPECT_EQ(e.account_id, "A1");
    EXPECT_EQ(e.orders.at(0).legs->size(), 1u);
    auto second = ch.rx.recv_for(0ms);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<LogEvent::Shutdown>(second->v));
    // Exactly two events: the empty list queued nothing, and shutdown sent one Shutdown.
    EXPECT_FALSE(ch.rx.recv_for(0ms));
}

}  // namespace
}  // namespace kelvix::tui
