// Order-log throughput (one transaction per batch the writer takes from the queue), the quit's
// drain, and what log_orders costs the UI thread. The database goes to $KELVIX_BENCH_DIR (default
// /tmp): put it on the disk whose fsync cost you want to see.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/model/records_json.h"
#include "journal/order_logger.h"
#include "journal/order_row.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;

std::vector<Order> make_orders(int n, int64_t version) {
    std::vector<Order> v;
    v.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Order o;
        o.account = "A1";
        o.order_id = std::to_string(500000 + i);
        o.order_chain_id = o.order_id;
        o.version = version;
        o.order_type = "LIMIT";
        o.instrument = fmt::format("SYM{}", i % 50);
        o.status = "WORKING";
        o.final_status = false;
        o.side = i % 2 ? "BUY" : "SELL";
        o.tif = "DAY";
        o.quantity = 100;
        o.limit_price = 12.5 + i;
        o.filled_quantity = 0;
        o.remaining_quantity = 100;
        o.issue_time = "2026-12-15T21:00:00Z";
        o.legs = std::vector<OrderLeg>{OrderLeg{o.instrument, "OPEN", 12.5, 1, 100, 0, 100, {}}};
        v.push_back(std::move(o));
    }
    return v;
}

struct BenchDir {
    fs::path path;
    BenchDir() {
        const char* base = std::getenv("KELVIX_BENCH_DIR");
        std::string tmpl = (fs::path(base ? base : "/tmp") / "kelvix_logbench_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Rows per second a running session's writer keeps up with: events of `range(0)` orders, 1,000
// rows per iteration, each iteration until every row is in the file.
void BM_WriteRows(benchmark::State& st) {
    const int per_event = static_cast<int>(st.range(0));
    const int events = 1000 / per_event;
    BenchDir dir;
    auto log = OrderLogger::start(dir.path / "orders.db");
    if (!log) {
        st.SkipWithError(log.error().c_str());
        return;
    }
    int64_t version = 0;
    // A running session's writer has its file open: the thread's start and the open are
    // BM_DrainAtQuit's, not part of the rows' rate.
    log->log_orders("A1", make_orders(1, ++version));
    if (!log->wait_written(std::chrono::minutes(1))) {
        st.SkipWithError("writer did not open the file");
        return;
    }
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::vector<Order>> lists;
        for (int e = 0; e < events; ++e) lists.push_back(make_orders(per_event, ++version));
        st.ResumeTiming();
        // Handed over whole, as a session's lists are: what copying them costs the UI thread is
        // BM_LogOrdersUiCost's figure, not the writer's.
        for (auto& l : lists) log->log_orders("A1", std::move(l));
        // Blocked, not polling: a waiter that wakes every few microseconds takes the writer's
        // core from it, which the program's UI thread (asleep until the next pass) never does.
        if (!log->wait_written(std::chrono::minutes(1))) {
            st.SkipWithError("writer did not keep up");
            break;
        }
    }
    if (!log->shutdown_and_wait(std::chrono::minutes(5))) st.SkipWithError("writer did not finish");
    st.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * events * per_event, benchmark::Counter::kIsRate);
}
// A fixed count of batches: SQLite copies the WAL into the file inside the commit that fills it
// (every few batches here), so a repetition that ran one batch more or less than another would
// hold one checkpoint more or less. With the same count, this and BM_RawSqliteRows write the
// same batches into files that start alike and checkpoint at the same batches.
constexpr int kBatches = 10;
constexpr int kRepetitions = 25;
BENCHMARK(BM_WriteRows)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(kBatches)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The disk's own figure for BM_WriteRows/1000: the same statement and the same 1,000 rows in
// one transaction straight through SQLite, on a file set up as the writer sets up its own, the
// rows' texts (the JSON included) made beforehand.
void BM_RawSqliteRows(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    BenchDir dir;
    const std::string path = (dir.path / "orders.db").string();
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        exec("PRAGMA page_size=8192;") != SQLITE_OK || exec("PRAGMA journal_mode=WAL;") != SQLITE_OK ||
        exec(std::string(kCreateOrdersTable)) != SQLITE_OK ||
        sqlite3_wal_autocheckpoint(db, 1000 * 4096 / 8192) != SQLITE_OK ||
        sqlite3_prepare_v3(db, kInsertOrderRow.data(), static_cast<int>(kInsertOrderRow.size()),
                           SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK) {
        st.SkipWithError(db ? sqlite3_errmsg(db) : "cannot open the database");
        sqlite3_close_v2(db);
        return;
    }
    auto text = [&](int i, const std::optional<std::string>& v) {
        if (v) sqlite3_bind_text64(insert, i, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8);
        else sqlite3_bind_null(insert, i);
    };
    auto real = [&](int i, const std::optional<double>& v) {
        if (v) sqlite3_bind_double(insert, i, *v);
        else sqlite3_bind_null(insert, i);
    };
    const std::string account = "A1";
    int64_t version = 0;
    bool failed = false;
    std::vector<Order> orders;
    std::vector<std::string> json;
    auto make = [&](int count) {
        orders = make_orders(count, ++version);
        json.clear();
        for (const Order& o : orders) json.push_back(order_to_log_json(o));
    };
    auto write = [&] {
        if (exec("BEGIN IMMEDIATE") != SQLITE_OK) failed = true;
        for (size_t r = 0; r < orders.size(); ++r) {
            const Order& o = orders[r];
            sqlite3_bind_text64(insert, 1, account.data(), account.size(), SQLITE_STATIC, SQLITE_UTF8);
            text(2, o.order_id);
            text(3, o.order_chain_id);
            sqlite3_bind_int64(insert, 4, *o.version);
            text(5, o.instrument);
            text(6, o.side);
            text(7, o.order_type);
            text(8, o.status);
            sqlite3_bind_int64(insert, 9, *o.final_status ? 1 : 0);
            real(10, o.quantity);
            real(11, o.limit_price);
            real(12, o.average_price);
            real(13, o.filled_quantity);
            text(14, o.tif);
            text(15, o.issue_time);
            text(16, o.transaction_time);
            sqlite3_bind_text64(insert, 17, json[r].data(), json[r].size(), SQLITE_STATIC, SQLITE_UTF8);
            if (sqlite3_step(insert) != SQLITE_DONE) failed = true;
            sqlite3_reset(insert);
        }
        if (exec("COMMIT") != SQLITE_OK) failed = true;
    };
    make(1);  // the row BM_WriteRows writes before its batches
    write();
    for (auto _ : st) {
        st.PauseTiming();
        make(n);
        st.ResumeTiming();
        write();
    }
    if (failed) st.SkipWithError(sqlite3_errmsg(db));
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
    st.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSqliteRows)
    ->Arg(1000)
    ->Iterations(kBatches)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The quit with 10,000 rows queued in lists of `range(0)`: from the shutdown until the last row
// is in the file (the thread's start and the open included). One list of 10,000 is also what a
// broker resending a 10,000-order list costs the writer each time.
void BM_DrainAtQuit(benchmark::State& st) {
    const int per_list = static_cast<int>(st.range(0));
    const int lists = 10000 / per_list;
    BenchDir dir;
    int64_t version = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::vector<Order>> queued;
        for (int e = 0; e < lists; ++e) queued.push_back(make_orders(per_list, ++version));
        auto log = OrderLogger::start(dir.path / "orders.db");
        if (!log) {
            st.SkipWithError(log.error().c_str());
            return;
        }
        for (auto& l : queued) log->log_orders("A1", std::move(l));
        st.ResumeTiming();
        if (!log->shutdown_and_wait(std::chrono::minutes(5)) || log->unwritten() != 0) {
            st.SkipWithError("drain did not finish");
            return;
        }
    }
    st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_DrainAtQuit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UI thread's share: the rows of 1,000 orders copied and one queue operation.
void BM_LogOrdersUiCost(benchmark::State& st) {
    auto ch = make_channel<LogEvent>();
    OrderLogger log(ch.tx);
    const auto orders = make_orders(1000, 1);
    for (auto _ : st) {
        log.log_orders("A1", orders);
        st.PauseTiming();
        bool closed = false;
        ch.rx.drain(closed);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_LogOrdersUiCost)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvix
