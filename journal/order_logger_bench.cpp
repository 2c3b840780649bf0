// Order-log throughput (one transaction per batch the writer takes from the queue), the quit's
// drain, and what log_orders costs the UI thread. The database goes to $KELVIX_BENCH_DIR (default
// /tmp): put it on the disk whose fsync cost you want to see.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "journal/order_logger.h"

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
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::vector<Order>> lists;
        for (int e = 0; e < events; ++e) lists.push_back(make_orders(per_event, ++version));
        st.ResumeTiming();
        for (const auto& l : lists) log->log_orders("A1", l);
        while (log->unwritten() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!log->shutdown_and_wait(std::chrono::minutes(5))) st.SkipWithError("writer did not finish");
    st.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * events * per_event, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRows)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
