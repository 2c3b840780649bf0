// Order latency at the handle: place_order (pre-check round trip, then the order) against the
// loopback fake platform, next to the same two POSTs sent raw through the agent. The difference is
// what the handle adds (payload, request id, headers, wire log, cookie merge).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/dxtrade/handle.h"
#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace {

using namespace kelvix;
using namespace kelvix::dxtrade;
using Clock = std::chrono::steady_clock;

constexpr int kPresses = 200;

// The log lines go to /dev/null while measuring: their formatting still counts, the terminal not.
struct QuietStderr {
    int saved = dup(2);
    QuietStderr() {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
};

testing::FakeDxtrade& server() {
    static testing::FakeDxtrade s(nlohmann::json{{"current", "A1"}}, {.lifetime_s = 300});
    return s;
}

void report(benchmark::State& state, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_PlaceOrderWithPreCheck(benchmark::State& state) {
    if (!server().ready()) return state.SkipWithError(server().error().c_str());
    HandleContext c;
    c.base_url = server().base_url();
    c.csrf_token = "tok";
    c.tracking_id = "6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00";
    c.stock_route = "SMART";
    c.account_id = "A1";
    DxTradeHandle h(std::move(c));
    std::vector<double> us;
    QuietStderr quiet;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < kPresses; ++i) {
            auto t0 = Clock::now();
            auto r = h.place_order("AAPL", "BUY", "LIMIT", 100, 187.25, {}, "DAY", {}, {});
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            benchmark::DoNotOptimize(r);
        }
    }
    report(state, std::move(us));
}
BENCHMARK(BM_PlaceOrderWithPreCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoRawPosts(benchmark::State& state) {
    if (!server().ready()) return state.SkipWithError(server().error().c_str());
    net::HttpAgent agent;
    std::string body =
        R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-x","timeInForce":"DAY"})";
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < kPresses; ++i) {
            auto t0 = Clock::now();
            auto a = agent.send({"POST", server().base_url() + "/api/prospectiveMetrics/orders/single", {}, body});
            auto b = agent.send({"POST", server().base_url() + "/api/orders/single", {}, body});
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
        }
    }
    report(state, std::move(us));
}
BENCHMARK(BM_TwoRawPosts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
