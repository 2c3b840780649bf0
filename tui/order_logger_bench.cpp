// Order-log throughput with one implicit transaction per row, and what log_orders costs the UI
// thread. The database goes to $KELVIX_BENCH_DIR (default /tmp): put it on the disk whose fsync
// cost you want to see.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "tui/order_logger.h"

namespace kelvix::tui {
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

// Rows per second for events of `range(0)` orders, 1,000 rows per iteration, until written.
void BM_WriteRows(benchmark::State& st) {
    const int per_event = static_cast<int>(st.range(0));
    const int events = 1000 / per_event;
    BenchDir dir;
    int64_t version = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::vector<Order>> lists;
        for (int e = 0; e < events; ++e) lists.push_back(make_orders(per_event, ++version));
        st.ResumeTiming();
        auto log = OrderLogger::start(dir.path / "orders.db");
        if (!log) {
            st.SkipWithError(log.error().c_str());
            return;
        }
        for (const auto& l : lists) log->log_orders("A1", l);
        if (!log->shutdown_and_wait(std::chrono::minutes(5))) {
            st.SkipWithError("writer did not finish");
            return;
        }
    }
    st.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()) * events * per_event,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRows)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UI thread's share: one deep copy of 1,000 orders and one queue operation.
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
}  // namespace kelvix::tui
