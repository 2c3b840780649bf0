#include "journal/order_logger.h"

#include <sqlite3.h>
#include <unistd.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/records_json.h"
#include "core/process/debug_log.h"
#include "journal/order_row.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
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
    std::optional<std::string> account_id, order_id, status, instrument, raw_json;
    std::optional<int64_t> version, final_status;
    std::optional<double> limit_price;
};

std::optional<std::string> col_text(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}
std::optional<int64_t> col_int(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// Reads the table back through a connection of its own, as an outside tool would.
std::vector<Row> read_rows(const fs::path& db_path) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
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
        if (sqlite3_column_type(st, 8) == SQLITE_FLOAT) r.limit_price = sqlite3_column_double(st, 8);
        rows.push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

Order order(std::optional<std::string> id, std::optional<int64_t> version, std::string status = "WORKING") {
    Order o;
    o.account = "own-field";
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

OrderLogger started(const fs::path& db) {
    auto l = OrderLogger::start(db);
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
    log.log_orders("ACC", {});                         // queues nothing
    log.log_orders("ACC", {order("1", 2)});            // a new version adds a row
    log.log_orders("ACC", {order("1", 1, "FILLED")});  // the same version replaces the row
    log.log_orders("ACC", {order("3", std::nullopt)});
    log.log_orders("ACC", {order("3", std::nullopt)});  // no version: a row every time
    ASSERT_TRUE(log.shutdown_and_wait(10s));

    auto rows = read_rows(db);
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
    EXPECT_GT(rows[2].id, rows[0].id);  // replaced: a new id behind the rows written before it
    EXPECT_EQ(rows[2].final_status, std::nullopt);
    EXPECT_EQ(rows[3].order_id, "3");
    EXPECT_EQ(rows[4].order_id, "3");
    EXPECT_FALSE(rows[3].version);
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
    EXPECT_EQ(rows[0].raw_json,
              R"({"account":null,"orderId":"42","orderCode":null,"version":null,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
              R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
              R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
              R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
              R"("timeInForce":null})");
    EXPECT_EQ(rows[1].final_status, 0);
    EXPECT_NE(rows[1].raw_json->find(R"("finalStatus":false)"), std::string::npos);

    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(c, "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('orders')", -1, &st,
                       nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 "id INTEGER, logged_at TEXT, account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, "
                 "instrument TEXT, side TEXT, order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, "
                 "limit_price REAL, average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, "
                 "transaction_time TEXT, raw_json TEXT");
    sqlite3_finalize(st);
    sqlite3_close(c);
}

// Orders whose JSON text covers every kind of value: absent fields, escapes, multi-byte and invalid
// UTF-8, integers at their limits, numbers far from 1, non-finite numbers, empty and absent legs.
// The first is long and full, so that a row written after it in the same batch shows whether any
// of its text is left behind.
std::vector<Order> raw_json_orders() {
    std::vector<Order> v;
    Order full;
    full.account = "ACC-\xce\xa9";
    full.order_id = "9007199254740993";
    full.order_code = "code \"quoted\" \\ back";
    full.version = INT64_MAX;
    full.client_order_id = "cli\n\t\x01\x1f\x7f";
    full.action_code = "";
    full.leg_count = INT64_MIN;
    full.order_type = "LIMIT";
    full.instrument = "\xe2\x82\xac\xf0\x9f\x98\x80 EUR/USD";
    full.status = "WORKING";
    full.final_status = true;
    full.side = "BUY";
    full.tif = "GTC";
    full.legs = std::vector<OrderLeg>{
        OrderLeg{"AAPL", "OPEN", 187.25, 1, 1e21, 0, 1e-7, -0.0},
        OrderLeg{std::nullopt, std::nullopt, std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::infinity(), 5e-324, 1.7976931348623157e308, 0.1, std::nullopt},
    };
    full.issue_time = "2026-12-15T21:00:00.123Z";
    full.transaction_time = "2026-12-15T21:00:01Z";
    full.order_chain_id = "-17";
    full.quantity = 123456789012345678.0;
    full.limit_price = 0.30000000000000004;
    full.average_price = -1.5e-300;
    full.filled_quantity = 1e16;
    full.remaining_quantity = 12345.678;
    full.reject_reason = std::string(300, 'r') + "\xff\xfe bad utf-8";
    full.time_in_force = "DAY";
    full.instruments = JsonValue{};
    full.created_time = 1;
    v.push_back(full);

    Order id_only;
    id_only.order_id = "42";
    v.push_back(id_only);

    Order empty_legs;
    empty_legs.order_id = "7";
    empty_legs.version = 0;
    empty_legs.final_status = false;
    empty_legs.legs = std::vector<OrderLeg>{};
    empty_legs.quantity = 100;
    empty_legs.limit_price = -std::numeric_limits<double>::infinity();
    empty_legs.instrument = "\xed\xa0\x80";  // a UTF-16 surrogate's bytes, not UTF-8
    v.push_back(empty_legs);
    return v;
}

TEST(OrderLogger, RawJsonOfEveryRowInABatch) {
    // Byte for byte what the log has written for these orders all along.
    const std::string expected[] = {
        "{\"account\":\"ACC-\xce\xa9\",\"orderId\":\"9007199254740993\","
        "\"orderCode\":\"code \\\"quoted\\\" \\\\ back\",\"version\":9223372036854775807,"
        "\"clientOrderId\":\"cli\\n\\t\\u0001\\u001f\x7f\",\"actionCode\":\"\","
        "\"legCount\":-9223372036854775808,\"type\":\"LIMIT\","
        "\"instrument\":\"\xe2\x82\xac\xf0\x9f\x98\x80 EUR/USD\",\"status\":\"WORKING\","
        "\"finalStatus\":true,\"side\":\"BUY\",\"tif\":\"GTC\","
        "\"legs\":[{\"instrument\":\"AAPL\",\"positionEffect\":\"OPEN\",\"price\":187.25,"
        "\"legRatio\":1.0,\"quantity\":1e21,\"filledQuantity\":0.0,\"remainingQuantity\":1e-7,"
        "\"averagePrice\":-0.0},{\"instrument\":null,\"positionEffect\":null,\"price\":null,"
        "\"legRatio\":null,\"quantity\":5e-324,\"filledQuantity\":1.7976931348623157e308,"
        "\"remainingQuantity\":0.1,\"averagePrice\":null}],"
        "\"issueTime\":\"2026-12-15T21:00:00.123Z\",\"transactionTime\":\"2026-12-15T21:00:01Z\","
        "\"orderChainId\":\"-17\",\"quantity\":1.2345678901234568e17,"
        "\"limitPrice\":0.30000000000000004,\"averagePrice\":-1.5e-300,\"filledQuantity\":1e16,"
        "\"remainingQuantity\":12345.678,"
        "\"rejectReason\":\"" +
            std::string(300, 'r') +
            "\xef\xbf\xbd\xef\xbf\xbd bad utf-8\","
            "\"timeInForce\":\"DAY\"}",
        "{\"account\":null,\"orderId\":\"42\",\"orderCode\":null,\"version\":null,"
        "\"clientOrderId\":null,\"actionCode\":null,\"legCount\":null,\"type\":null,"
        "\"instrument\":null,\"status\":null,\"finalStatus\":null,\"side\":null,\"tif\":null,"
        "\"legs\":null,\"issueTime\":null,\"transactionTime\":null,\"orderChainId\":null,"
        "\"quantity\":null,\"limitPrice\":null,\"averagePrice\":null,\"filledQuantity\":null,"
        "\"remainingQuantity\":null,\"rejectReason\":null,\"timeInForce\":null}",
        "{\"account\":null,\"orderId\":\"7\",\"orderCode\":null,\"version\":0,"
        "\"clientOrderId\":null,\"actionCode\":null,\"legCount\":null,\"type\":null,"
        "\"instrument\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"status\":null,"
        "\"finalStatus\":false,\"side\":null,\"tif\":null,\"legs\":[],\"issueTime\":null,"
        "\"transactionTime\":null,\"orderChainId\":null,\"quantity\":100.0,\"limitPrice\":null,"
        "\"averagePrice\":null,\"filledQuantity\":null,\"remainingQuantity\":null,"
        "\"rejectReason\":null,\"timeInForce\":null}",
    };
    // Alone, and after a thousand other rows of the same batch, whose texts are made into the
    // same buffer before them.
    for (size_t before : {0, 1100}) {
        SCOPED_TRACE(before);
        std::vector<Order> orders;
        for (size_t i = 0; i < before; ++i) orders.push_back(order("other-" + std::to_string(i), 1));
        for (Order& o : raw_json_orders()) orders.push_back(std::move(o));
        TempDir tmp;
        const fs::path db = tmp.path / "orders.db";
        OrderLogger log = started(db);
        log.log_orders("A1", orders);  // one list: one batch, one transaction
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        auto rows = read_rows(db);
        ASSERT_EQ(rows.size(), orders.size());
        for (size_t i = 0; i < before; ++i) ASSERT_EQ(rows[i].raw_json, order_to_log_json(orders[i])) << "row " << i;
        for (size_t i = 0; i < std::size(expected); ++i)
            EXPECT_EQ(rows[before + i].raw_json, expected[i]) << "row " << before + i;
    }
}

TEST(OrderLogger, InvalidUtf8KeepsTheThreadAndTheEvent) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    Order bad = order("1", 1);
    bad.instrument = "AB\xff\xfe";
    log.log_orders("A\xc3", {bad, order("2", 1)});
    log.log_orders("A1", {order("3", 1)});
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    auto rows = read_rows(db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].instrument, "AB\xff\xfe");  // the column keeps the bytes
    EXPECT_EQ(rows[0].account_id, "A\xc3");
    EXPECT_NE(rows[0].raw_json->find("\"instrument\":\"AB\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
    EXPECT_EQ(rows[1].order_id, "2");
    EXPECT_EQ(rows[2].order_id, "3");
}

TEST(OrderLogger, QuitWritesEverythingQueuedBeforeShutdown) {
    TempDir tmp;
    const fs::path db = tmp.path / "orders.db";
    OrderLogger log = started(db);
    for (int e = 0; e < 10; ++e) {
        std::vector<Order> list;
        for (int i = 0; i < 20; ++i) list.push_back(order(std::to_string(i), e));
        log.log_orders("A1", list);
    }
    ASSERT_TRUE(log.shutdown_and_wait(5s));
    EXPECT_EQ(read_rows(db).size(), 200u);
    EXPECT_EQ(log.unwritten(), 0u);
    EXPECT_EQ(log.loss_line(), "");
    log.log_orders("A1", {order("late", 1)});  // after shutdown: dropped without notice
    EXPECT_TRUE(log.shutdown_and_wait(1s));
}

struct EnvGuard {
    std::optional<std::string> home;
    fs::path cwd = fs::current_path();
    EnvGuard() {
        if (const char* h = std::getenv("HOME")) home = h;
    }
    ~EnvGuard() {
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
    EXPECT_EQ(default_orders_db_path(), fs::path("./.local/share/kelvix/orders.db"));

    unsetenv("HOME");
    fs::current_path(tmp.path);
    EXPECT_EQ(default_orders_db_path(), fs::path("./.local/share/kelvix/orders.db"));
    auto log = OrderLogger::start();
    ASSERT_TRUE(log);
    log->log_orders("A1", {order("1", 1)});
    ASSERT_TRUE(log->shutdown_and_wait(10s));
    EXPECT_EQ(read_rows(tmp.path / ".local/share/kelvix/orders.db").size(), 1u);
}

// Another process's write transaction, on a connection of its own.
struct WriteLock {
    sqlite3* db = nullptr;
    explicit WriteLock(const fs::path& path, const char* begin = "BEGIN IMMEDIATE") {
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 10000);  // the writer's own short transactions may be under way
        if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK)
            ADD_FAILURE() << begin << ": " << sqlite3_errmsg(db);
    }
    void release() {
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
        if (fs::exists(db) && read_rows(db).size() >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool has_thread_named(const std::string& name) {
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
    EXPECT_FALSE(log.shutdown_and_wait(200ms));  // stuck behind the lock: the caller goes on
    EXPECT_TRUE(has_thread_named("order-logger"));
    lock.release();
    EXPECT_TRUE(log.shutdown_and_wait(10s));  // the busy retry gets through once the lock is gone
    EXPECT_EQ(read_rows(db).size(), 2u);
}

TEST(OrderLogger, QueuesOntoAnOwnedChannel) {
    auto ch = make_channel<LogEvent>();
    OrderLogger log(ch.tx);
    ch.tx = Sender<LogEvent>();
    Order o = order("1", 1);
    o.legs = std::vector<OrderLeg>{OrderLeg{}};
    o.instruments = JsonValue(nlohmann::json::array({"AAPL"}));
    o.created_time = 5;
    std::vector<Order> list{o};
    log.log_orders("A1", list);
    list[0].legs->clear();  // the queued copy is the logger's own
    log.log_orders("A1", {});
    log.log_orders("A2", std::vector<Order>{o});  // a list given away is moved, not copied
    EXPECT_TRUE(log.shutdown_and_wait(0ms));      // no thread to wait for
    for (const char* account : {"A1", "A2"}) {
        auto got = ch.rx.recv_for(0ms);
        ASSERT_TRUE(got);
        auto& rows = std::get<LogEvent::Rows>(got->v);
        EXPECT_EQ(rows.account, account);
        ASSERT_EQ(rows.owned.size(), 1u);
        EXPECT_EQ(rows.owned[0].legs->size(), 1u);
        EXPECT_EQ(rows.owned[0].order_id, "1");
        // No column and no JSON key carries these, so the queue does not keep them.
        EXPECT_FALSE(rows.owned[0].instruments);
        EXPECT_FALSE(rows.owned[0].created_time);
    }
    auto last = ch.rx.recv_for(0ms);
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<LogEvent::Shutdown>(last->v));
    EXPECT_FALSE(ch.rx.recv_for(0ms));
}

// Short waits, so that an outage of a few hundred milliseconds stands for the 5-s ones.
constexpr OrderLogTimings kFast{100ms, 100ms, 500ms};

OrderLogger started_fast(const fs::path& db, OrderLogTimings t = kFast) {
    auto l = OrderLogger::start(db, t);
    EXPECT_TRUE(l) << (l ? "" : l.error());
    return std::move(*l);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Collects the logger's status-line notices as the main loop would, one poll at a time.
struct Notices {
    explicit Notices(OrderLogger& l) : log(l) {}
    OrderLogger& log;
    std::vector<std::string> seen;
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                if (auto n = log.take_notice()) seen.push_back(*n);
                return !seen.empty() && seen.back() == text;
            },
            limit);
    }
};

std::vector<std::string> order_ids(const fs::path& db) {
    std::vector<std::string> ids;
    for (const Row& r : read_rows(db)) ids.push_back(r.order_id.value_or("-"));
    return ids;
}

std::string slurp_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(OrderLogger, LockHeldPastTheBusyTimeoutKeepsTheRowsQueued) {
    struct Case {
        const char* name;
        bool lock_before_start;  // at connect: the logger cannot even switch the journal mode
        std::string notice;
    };
    const Case cases[] = {
        {"at open", true, "Order log unavailable: Failed to set WAL mode: database is locked — retrying"},
        {"while writing", false, "Order log unavailable: Failed to write orders: database is locked — retrying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path db = tmp.path / "orders.db";
        std::optional<WriteLock> lock;
        if (c.lock_before_start) lock.emplace(db, "BEGIN EXCLUSIVE");
        OrderLogger log = started_fast(db);
        Notices notices{log};
        if (!c.lock_before_start) {
            log.log_orders("A1", {order("0", 1)});
            ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));
            lock.emplace(db, "BEGIN EXCLUSIVE");
        }
        log.log_orders("A1", {order("1", 1), order("2", 1)});
        ASSERT_TRUE(notices.wait_for(c.notice)) << ::testing::PrintToString(notices.seen);
        // Several busy time-outs and retries pass; the rows wait, and so does a list queued meanwhile.
        std::this_thread::sleep_for(600ms);
        log.log_orders("A1", {order("3", 1)});
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(log.unwritten(), 3u);
        EXPECT_EQ(notices.seen.size(), 1u) << "told once, not on every retry";
        lock.reset();
        ASSERT_TRUE(notices.wait_for("Order log resumed")) << ::testing::PrintToString(notices.seen);
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(log.unwritten(), 0u);
        std::vector<std::string> want{"1", "2", "3"};
        if (!c.lock_before_start) want.insert(want.begin(), "0");
        EXPECT_EQ(order_ids(db), want);
    }
}

// A file system of its own under `dir`, unmounted again at the end (root only).
class Mount {
public:
    Mount(const fs::path& dir, const char* options, unsigned long flags = 0) : dir_(dir) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~Mount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool remount(unsigned long flags, const char* options) {
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
    }
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

// The folder cannot take the file at connect and can later. Running as root, the mode bits do
// not stop the writer, so the folder's place is taken by a regular file, or the folder is a
// read-only mount.
TEST(OrderLogger, OpenIsRetriedUntilTheFolderCanTakeTheFile) {
    struct Case {
        const char* name;
        std::string notice;
    };
    const Case cases[] = {
        {"a file where the folder should be",
         "Order log unavailable: Failed to create DB directory: Not a directory — retrying"},
        {"a read-only mount",
         "Order log unavailable: Failed to open orders DB: unable to open database file — retrying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp.path / "kelvix";
        std::optional<Mount> mount;
        if (c.name == cases[0].name) {
            std::ofstream(dir) << "x";
        } else {
            if (::geteuid() != 0) {
                std::cout << "[  SKIPPED ] read-only mount: needs root\n";
                continue;
            }
            mount.emplace(dir, "size=1m", MS_RDONLY);
            if (!mount->ok()) {
                std::cout << "[  SKIPPED ] read-only mount: mount failed: " << mount->error() << "\n";
                continue;
            }
        }
        const fs::path db = dir / "orders.db";
        OrderLogger log = started_fast(db);
        Notices notices{log};
        ASSERT_TRUE(notices.wait_for(c.notice)) << ::testing::PrintToString(notices.seen);
        log.log_orders("A1", {order("1", 1), order("2", 1)});
        log.log_orders("A1", {order("3", 1)});
        std::this_thread::sleep_for(300ms);  // a few retries
        EXPECT_EQ(log.unwritten(), 3u);
        if (mount) {
            ASSERT_TRUE(mount->remount(0, "size=1m")) << std::strerror(errno);
        } else {
            fs::remove(dir);
            fs::create_directories(dir);
        }
        ASSERT_TRUE(notices.wait_for("Order log resumed")) << ::testing::PrintToString(notices.seen);
        log.log_orders("A1", {order("4", 1)});
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(order_ids(db), (std::vector<std::string>{"1", "2", "3", "4"}));
    }
}

// The file goes away under the open connection: the rows after it go into a new file at the
// same path, made as at first start; the old file keeps what it had.
TEST(OrderLogger, FileRemovedOrReplacedIsMadeAfreshAtThePath) {
    enum class How { FolderRemoved, FileMovedAside, ReplacedByAnotherDatabase };
    struct Case {
        const char* name;
        How how;
        std::vector<std::string> want;  // in the file at the path at the end
    };
    const Case cases[] = {
        {"folder removed", How::FolderRemoved, {"1", "2", "3"}},
        {"file moved aside", How::FileMovedAside, {"1", "2", "3"}},
        {"replaced by another database", How::ReplacedByAnotherDatabase, {"other", "1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp.path / "share" / "kelvix";
        const fs::path db = dir / "orders.db";
        const fs::path aside = tmp.path / "orders-old.db";
        OrderLogger log = started_fast(db);
        Notices notices{log};
        log.log_orders("A1", {order("0", 1)});
        ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));

        switch (c.how) {
            case How::FolderRemoved: fs::remove_all(tmp.path / "share"); break;
            case How::FileMovedAside: fs::rename(db, aside); break;
            case How::ReplacedByAnotherDatabase: {
                fs::rename(db, aside);
                sqlite3* other = nullptr;
                ASSERT_EQ(sqlite3_open((dir / "new.db").c_str(), &other), SQLITE_OK);
                const std::string sql =
                    std::string(kCreateOrdersTable) + "INSERT INTO orders (order_id) VALUES ('other');";
                EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
                sqlite3_close(other);
                fs::rename(dir / "new.db", db);
                break;
            }
        }
        log.log_orders("A1", {order("1", 1), order("2", 1)});
        ASSERT_TRUE(notices.wait_for("Order log unavailable: " + db.string() + " was removed — retrying"))
            << ::testing::PrintToString(notices.seen);
        log.log_orders("A1", {order("3", 1)});
        ASSERT_TRUE(notices.wait_for("Order log resumed")) << ::testing::PrintToString(notices.seen);
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(log.unwritten(), 0u);
        EXPECT_EQ(order_ids(db), c.want);
        if (c.how != How::FolderRemoved) {
            EXPECT_EQ(order_ids(aside), (std::vector<std::string>{"0"}));
        }
        if (c.how != How::ReplacedByAnotherDatabase) {  // else the file is the one put there
            EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
        if (c.how == How::FolderRemoved) {
            EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }
}

TEST(OrderLogger, DiskFullKeepsTheRowsUntilThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir tmp;
    const fs::path dir = tmp.path / "small";
    Mount mount(dir, "size=200k");
    if (!mount.ok()) GTEST_SKIP() << "mount -t tmpfs -o size=200k failed: " << mount.error();
    const fs::path db = dir / "orders.db";
    OrderLogger log = started_fast(db);
    Notices notices{log};
    log.log_orders("A1", {order("first", 1)});
    ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));

    // Whatever room is left goes to another file.
    const fs::path filler = dir / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 100 && out; ++i) out.write(block.data(), block.size()), out.flush();
    }
    std::vector<Order> list;
    for (int i = 0; i < 40; ++i) {
        Order o = order(std::to_string(i), 1);
        o.instrument = std::string(100, 'S');
        list.push_back(o);
    }
    log.log_orders("A1", list);
    ASSERT_TRUE(eventually([&] {
        if (auto n = log.take_notice()) notices.seen.push_back(*n);
        return !notices.seen.empty();
    }));
    EXPECT_EQ(notices.seen[0].rfind("Order log unavailable: ", 0), 0u) << notices.seen[0];
    EXPECT_NE(notices.seen[0].find(" — retrying"), std::string::npos) << notices.seen[0];
    EXPECT_EQ(log.unwritten(), 40u);

    fs::remove(filler);
    ASSERT_TRUE(notices.wait_for("Order log resumed")) << ::testing::PrintToString(notices.seen);
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    auto rows = read_rows(db);
    ASSERT_EQ(rows.size(), 41u);
    EXPECT_EQ(rows[40].order_id, "39");
}

// Every column but `id` and `logged_at`, in id order.
std::vector<std::string> table_dump(const fs::path& db_path) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT quote(account_id)||'|'||quote(order_id)||'|'||quote(order_chain_id)||'|'||"
                       "quote(version)||'|'||quote(instrument)||'|'||quote(side)||'|'||quote(order_type)||'|'||"
                       "quote(status)||'|'||quote(final_status)||'|'||quote(quantity)||'|'||quote(limit_price)||'|'||"
                       "quote(average_price)||'|'||quote(filled_quantity)||'|'||quote(tif)||'|'||"
                       "quote(issue_time)||'|'||quote(transaction_time)||'|'||quote(raw_json) FROM orders ORDER BY id",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// How many rows were ever inserted (AUTOINCREMENT's counter): what skipping saves.
int64_t inserts(const fs::path& db_path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'orders'", -1, &st, nullptr);
    int64_t n = (st && sqlite3_step(st) == SQLITE_ROW) ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The table a backlog ends in: the logger writes one row, then an outside connection holds the
// write lock while `lists` lists are sent, each taken in by the writer on its own; once the lock
// is gone the whole backlog is written. Gives the table without that first row, and the number
// of rows inserted for the backlog.
template <class Send>
std::pair<std::vector<std::string>, int64_t> table_after_backlog(const fs::path& db, size_t lists, Send send) {
    OrderLogger log = started_fast(db);
    log.log_orders("A1", {order("before", 1)});
    EXPECT_TRUE(eventually([&] { return log.unwritten() == 0; }));
    {
        WriteLock lock(db);
        for (size_t k = 0; k < lists; ++k) {
            send(log, k);
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_GT(log.unwritten(), 0u);
    }
    EXPECT_TRUE(log.shutdown_and_wait(10s));
    EXPECT_EQ(log.unwritten(), 0u);
    auto got = table_dump(db);
    if (!got.empty()) got.erase(got.begin());
    return {got, inserts(db) - 1};
}

TEST(OrderLogger, BacklogOfRepeatedListsEndsLikeWritingEveryRow) {
    // The broker resends the whole list on every change: most orders come back unchanged, some
    // change without a new version, some get a new version, some carry no version or no id.
    std::vector<std::pair<std::string, std::vector<Order>>> lists;
    for (int k = 0; k < 5; ++k) {
        std::vector<Order> l;
        for (int i = 0; i < 8; ++i) l.push_back(order(std::to_string(i), 1));
        for (int i = 8; i < 12; ++i) {
            Order o = order(std::to_string(i), 1, "WORKING");
            o.filled_quantity = k;
            l.push_back(o);
        }
        for (int i = 12; i < 16; ++i) l.push_back(order(std::to_string(i), k));
        l.push_back(order("16", std::nullopt));
        l.push_back(order(std::nullopt, 3));
        Order again = order("8", 1, "FILLED");  // the same order twice in one list
        again.filled_quantity = 100 + k;
        l.push_back(again);
        lists.emplace_back(k % 3 == 2 ? "A2" : "A1", std::move(l));
    }

    TempDir tmp;
    const fs::path reference = tmp.path / "reference.db";
    {
        OrderLogger log = started_fast(reference);
        for (const auto& [account, l] : lists) {
            for (const Order& o : l) {
                log.log_orders(account, {o});
                ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));
            }
        }
        ASSERT_TRUE(log.shutdown_and_wait(10s));
    }

    size_t total = 0;
    for (const auto& l : lists) total += l.second.size();
    const auto [got, inserted] =
        table_after_backlog(tmp.path / "orders.db", lists.size(),
                            [&](OrderLogger& log, size_t k) { log.log_orders(lists[k].first, lists[k].second); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, table_dump(reference));
    EXPECT_LT(inserted, static_cast<int64_t>(total)) << "the backlog was written row for row";
    EXPECT_EQ(inserts(reference), static_cast<int64_t>(total));
}

// A long outage under a broker that resends thousands of orders, in lists shared with the UI
// thread and in copies: most rows of each list are dropped as the next one comes, a list with no
// row left is let go of, and lists with few rows left give them to lists of their own. What is
// written at last is what writing each list at once writes.
TEST(OrderLogger, LongBacklogOfLargeListsEndsLikeWritingEachList) {
    std::vector<std::pair<std::string, std::vector<Order>>> lists;
    for (int k = 0; k < 7; ++k) {
        if (k == 6) {  // the list before, sent again unchanged
            lists.push_back(lists.back());
            continue;
        }
        std::vector<Order> l;
        for (int i = 0; i < 3000; ++i) {
            Order o = order(std::to_string(i), 1);
            if (i >= 2400 && i < 2700) o.version = k;                 // a new version each time
            else if (i >= 2700) o.filled_quantity = k;                // changed under the same version
            o.instruments = JsonValue(nlohmann::json::array({"X"}));  // no column carries it
            l.push_back(std::move(o));
        }
        if (k < 5) l.push_back(order(std::nullopt, 1));
        lists.emplace_back(k == 3 ? "A2" : "A1", std::move(l));
    }
    auto send = [&](OrderLogger& log, size_t k) {
        const auto& [account, l] = lists[k];
        if (k % 2 == 0) log.log_shared_orders(account, std::make_shared<const std::vector<Order>>(l));
        else log.log_orders(account, l);
    };

    TempDir tmp;
    const fs::path reference = tmp.path / "reference.db";
    {
        OrderLogger log = started_fast(reference);
        for (size_t k = 0; k < lists.size(); ++k) {
            send(log, k);
            ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));
        }
        ASSERT_TRUE(log.shutdown_and_wait(10s));
    }

    const auto [got, inserted] = table_after_backlog(tmp.path / "orders.db", lists.size(), send);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, table_dump(reference));
    EXPECT_LT(inserted, inserts(reference) - 2 * 2400) << "the repeated rows were written";
}

TEST(OrderLogger, RowTheDatabaseRefusesIsLeftOutAlone) {
    // An outside tool's trigger stands for any constraint or value the database will not take.
    // A batch of a few rows, and the refused row after a hundred others.
    for (const auto& [raise, filler] :
         {std::pair{"ABORT", 0}, {"FAIL", 0}, {"ROLLBACK", 0}, {"ABORT", 100}, {"ROLLBACK", 100}}) {
        SCOPED_TRACE(fmt::format("{} after {} rows", raise, filler));
        TempDir tmp;
        const fs::path db = tmp.path / "orders.db";
        init_debug_log((tmp.path / "debug.log").string());
        {
            sqlite3* c = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
            std::string sql = "PRAGMA journal_mode=WAL;" + std::string(kCreateOrdersTable) +
                              "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.instrument = 'BAD' "
                              "BEGIN SELECT RAISE(" +
                              raise + ", 'refused by a trigger'); END;";
            ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
            sqlite3_close(c);
        }
        auto bad = [](std::string id) {
            Order o = order(std::move(id), 1, "BAD ONE");
            o.instrument = "BAD";
            return o;
        };
        OrderLogger log = started_fast(db);
        Notices notices{log};
        {
            WriteLock lock(db);  // both lists land in one batch
            std::vector<Order> first;
            for (int i = 0; i < filler; ++i) first.push_back(order(fmt::format("f{}", i), 1));
            for (Order o : {order("1", 1), bad("2"), order("3", 1), order("5", 1, "GOOD")}) first.push_back(o);
            log.log_orders("A1", first);
            // This row would replace 5's good one; refused, it leaves that row standing.
            log.log_orders("A1", {bad("5"), order("4", 1)});
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(log.unwritten(), 0u);
        auto rows = read_rows(db);
        std::vector<std::string> ids;
        for (int i = 0; i < filler; ++i) ids.push_back(fmt::format("f{}", i));
        for (const char* id : {"1", "3", "5", "4"}) ids.push_back(id);
        EXPECT_EQ(order_ids(db), ids);
        for (const Row& r : rows) {
            EXPECT_NE(r.status, "BAD ONE");
            EXPECT_NE(r.raw_json->find("\"orderId\":\"" + *r.order_id + "\""), std::string::npos) << *r.raw_json;
        }
        std::string debug = slurp_file(tmp.path / "debug.log");
        EXPECT_NE(debug.find("order log left out order 2 version 1: refused by a trigger\n"), std::string::npos)
            << debug;
        EXPECT_NE(debug.find("order log left out order 5 version 1: refused by a trigger\n"), std::string::npos)
            << debug;
        // A lock released in time and a refused row are no outage.
        while (auto n = log.take_notice()) notices.seen.push_back(*n);
        for (const auto& n : notices.seen) EXPECT_EQ(n, "Order log resumed");
    }
}

TEST(OrderLogger, QuitGivesUpOnlyOnceTheDatabaseStaysUnavailable) {
    TempDir tmp;
    std::ofstream(tmp.path / "kelvix") << "x";
    const fs::path db = tmp.path / "kelvix" / "orders.db";
    OrderLogger log = started_fast(db, OrderLogTimings{100ms, 5s, 500ms});
    log.log_orders("A1", {order("1", 1), order("2", 1)});
    log.log_orders("A1", {order("3", 1)});
    ASSERT_TRUE(eventually([&] { return log.take_notice().has_value(); }));
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.shutdown_and_wait(10s));  // not the 5-s pause: the drain retries at once
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(log.unwritten(), 3u);
    EXPECT_EQ(log.loss_line(), "Order log: 3 rows not written to " + db.string() + "\n");
}

TEST(OrderLogger, QuitWaitsForAFolderThatComesBackWithinTheGiveUpTime) {
    TempDir tmp;
    const fs::path dir = tmp.path / "kelvix";
    std::ofstream(dir) << "x";
    OrderLogger log = started_fast(dir / "orders.db", OrderLogTimings{100ms, 5s, 2s});
    log.log_orders("A1", {order("1", 1)});
    ASSERT_TRUE(eventually([&] { return log.take_notice().has_value(); }));
    std::thread fix([&] {
        std::this_thread::sleep_for(300ms);
        fs::remove(dir);
        fs::create_directories(dir);
    });
    ASSERT_TRUE(log.shutdown_and_wait(10s));
    fix.join();
    EXPECT_EQ(log.unwritten(), 0u);
    EXPECT_EQ(log.loss_line(), "");
    EXPECT_EQ(order_ids(dir / "orders.db"), std::vector<std::string>{"1"});
}
// A list handed over as a shared pointer becomes the same rows, written the same way, as the same
// list handed over to be copied; the list itself is left as it was.
TEST(OrderLogger, SharedListWritesWhatACopiedListWrites) {
    std::vector<Order> l;
    for (int i = 0; i < 6; ++i) l.push_back(order(std::to_string(i), i % 3, i % 2 ? "FILLED" : "WORKING"));
    l[2].instruments = JsonValue(nlohmann::json::array({"AAPL"}));
    l[3].created_time = 7;
    l.push_back(order(std::nullopt, 1));
    TempDir tmp;
    const fs::path copied = tmp.path / "copied.db";
    const fs::path shared = tmp.path / "shared.db";
    {
        OrderLogger log = started_fast(copied);
        log.log_orders("A1", l);
        log.log_orders("A2", l);
        ASSERT_TRUE(log.shutdown_and_wait(10s));
    }
    auto list = std::make_shared<const std::vector<Order>>(l);
    {
        OrderLogger log = started_fast(shared);
        log.log_shared_orders("A1", list);
        log.log_shared_orders("A2", list);
        log.log_shared_orders("A3", std::make_shared<const std::vector<Order>>());  // nothing to queue
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(log.unwritten(), 0u);
    }
    EXPECT_EQ(*list, l);
    EXPECT_EQ(table_dump(shared), table_dump(copied));
    EXPECT_FALSE(table_dump(shared).empty());
}

int64_t pragma_int(const fs::path& db_path, const char* pragma) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
    int64_t n = (st && sqlite3_step(st) == SQLITE_ROW) ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// A file the log creates gets 8 KiB pages; one made before keeps its own. Either way the WAL is
// checkpointed at about 4 MB, as with SQLite's default pages: a session's WAL file stays that
// small however long the trader's list is resent.
TEST(OrderLogger, PageSizeOfTheFileAndTheWalItKeepsSmall) {
    for (int existing : {0, 4096}) {
        SCOPED_TRACE(existing);
        TempDir tmp;
        const fs::path db = tmp.path / "orders.db";
        if (existing) {
            sqlite3* c = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
            const std::string setup = fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; {}", existing,
                                                  std::string(kCreateOrdersTable));
            ASSERT_EQ(sqlite3_exec(c, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
            sqlite3_close(c);
        }
        OrderLogger log = started_fast(db);
        size_t largest_wal = 0;
        for (int v = 0; v < 12; ++v) {  // 12 batches of about 1 MB each
            std::vector<Order> l;
            for (int i = 0; i < 1000; ++i) {
                Order o = order(std::to_string(i), v);
                o.reject_reason = std::string(600, 'x');
                l.push_back(std::move(o));
            }
            log.log_orders("A1", l);
            ASSERT_TRUE(eventually([&] { return log.unwritten() == 0; }));
            std::error_code ec;
            largest_wal = std::max<size_t>(largest_wal, fs::file_size(fs::path(db.string() + "-wal"), ec));
        }
        EXPECT_EQ(pragma_int(db, "PRAGMA page_size"), existing ? existing : 8192);
        EXPECT_GT(largest_wal, 1'000'000u);
        EXPECT_LT(largest_wal, 6'500'000u) << "checkpointed at 4 MB and one batch";
        ASSERT_TRUE(log.shutdown_and_wait(10s));
        EXPECT_EQ(pragma_int(db, "SELECT count(*) FROM orders"), 12000);
    }
}

}  // namespace
}  // namespace kelvix
