// Push-frame decoding speed: a typical 2 KiB frame, and large ORDERS bodies (time per order must
// stay flat from 5,000 to 40,000 orders), fresh and sent again with one order changed. Beside them the frame's wire-log line, which the stream
// thread writes for every frame it reads: it must not cost more than decoding the frame.
#include <benchmark/benchmark.h>

#include <string>

#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/known_orders.h"
#include "core/net/wire_log.h"

namespace {

std::string order_json(int i) {
    return R"({"orderId":)" + std::to_string(1000 + i) + R"(,"orderCode":"C-)" + std::to_string(i) +
           R"(","version":3,"clientOrderId":"cl-)" + std::to_string(i) +
           R"(","type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
           R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":187.25,"legRatio":1,"quantity":100,)"
           R"("filledQuantity":0,"remainingQuantity":100,"averagePrice":0}],"issueTime":"2026-12-15T14:30:00Z",)"
           R"("orderChainId":)" +
           std::to_string(5000 + i) +
           R"(,"quantity":100,"limitPrice":187.25,"filledQuantity":0,"remainingQuantity":100,)"
           R"("timeInForce":"DAY","createdTime":1765809000000,"modifiedTime":1765809000500})";
}

std::string orders_frame(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
        if (i) body += ',';
        body += order_json(i);
    }
    return R"({"type":"ORDERS","accountId":"ACC1","body":[)" + body + "]}";
}

// An ORDERS push of two orders, a quote and account metrics, with the Atmosphere length prefixes.
std::string typical_frame() {
    std::string orders = orders_frame(2);
    std::string quote =
        R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":187.24,"ask":187.26,"markPrice":187.25,"date":1765809000123}]})";
    std::string metrics =
        R"({"type":"ACCOUNT_METRICS","accountId":"ACC1","body":{"allMetrics":{"availableFunds":100000.5,"openPl":-12.25,)"
        R"("equity":100250.75,"initialMargin":5000,"maintenanceMargin":2500,"netLiquidation":100250.75,)"
        R"("cashWithoutLoan":95000,"stockBuyingPower":190000,"settledFunds":95000,"dayClosedPl":10,"dayNetPl":-2.25,"dayOpenPl":-12.25}}})";
    std::string f = std::to_string(orders.size()) + "|" + orders + std::to_string(quote.size()) + "|" + quote +
                    std::to_string(metrics.size()) + "|" + metrics;
    // Pad to 2 KiB with a realistic extra member of the metrics envelope.
    if (f.size() < 2048) {
        std::string pad = R"(|{"type":"HEARTBEAT","body":")" + std::string(2048 - f.size() - 30, 'x') + R"("})";
        f += pad;
    }
    return f;
}

void BM_TypicalFrame(benchmark::State& st) {
    std::string frame = typical_frame();
    for (auto _ : st) {
        auto f = kelvix::dxtrade::parse_atmosphere_frame(frame);
        size_t n = 0;
        for (auto& m : f.messages) n += kelvix::dxtrade::into_broker_events(std::move(m)).size();
        benchmark::DoNotOptimize(n);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frame.size()));
    st.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_TypicalFrame);

// The secrets a live session holds while it streams: the password and the CSRF token (neither
// occurs in the frames, as in normal traffic, so every frame is searched for both in full).
struct SessionSecrets {
    kelvix::net::wire::SecretGuard password{"correct-horse-battery-staple"};
    kelvix::net::wire::SecretGuard token{"3f9c2a7e-51d4-4b8e-9a06-c1d2e3f4a5b6"};
};

void wire_log_rx(benchmark::State& st, const std::string& frame) {
    SessionSecrets secrets;
    for (auto _ : st) {
        std::string line = kelvix::net::wire::ws_line("rx", "Text", frame);
        benchmark::DoNotOptimize(line.data());
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frame.size()));
    st.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// The "[wire/ws-rx]" line of the BM_TypicalFrame frame.
void BM_WireLogRx(benchmark::State& st) { wire_log_rx(st, typical_frame()); }
BENCHMARK(BM_WireLogRx);

// A 5 MiB ORDERS push: the line shows only its first 16384 bytes, so its cost must stay far below
// the decode's (at most 2 ms).
void BM_WireLogRxHuge(benchmark::State& st) {
    // Later orders have longer numbers, so this many make at least 5 MiB.
    std::string orders = orders_frame(static_cast<int>((5u << 20) / order_json(0).size()) + 1);
    wire_log_rx(st, std::to_string(orders.size()) + "|" + orders);
}
BENCHMARK(BM_WireLogRxHuge)->Unit(benchmark::kMillisecond);

void BM_OrdersBody(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    std::string frame = orders_frame(n);
    for (auto _ : st) {
        auto f = kelvix::dxtrade::parse_atmosphere_frame(frame);
        size_t events = 0;
        for (auto& m : f.messages) events += kelvix::dxtrade::into_broker_events(std::move(m)).size();
        benchmark::DoNotOptimize(events);
    }
    st.SetItemsProcessed(st.iterations() * n);  // items = orders: the rate gives time per order
    st.counters["time_per_order"] = benchmark::Counter(static_cast<double>(st.iterations()) * n,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrdersBody)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same body sent again with one order changed, as the platform sends it after each update,
// read as the stream thread reads it (remembering the account's last list): each iteration
// brings the other of two bodies that differ in one order's status.
void BM_OrdersBodyResent(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const std::string frames[2] = {orders_frame(n), [&] {
                                       std::string f = orders_frame(n);
                                       const std::string at = R"("orderCode":"C-)" + std::to_string(n / 2) + R"(")";
                                       const size_t status = f.find(R"("WORKING")", f.find(at));
                                       return f.replace(status, 9, R"("FILLED")");
                                   }()};
    kelvix::dxtrade::KnownOrders known;
    (void)kelvix::dxtrade::parse_atmosphere_frame(frames[1], &known);
    size_t i = 0;
    for (auto _ : st) {
        auto f = kelvix::dxtrade::parse_atmosphere_frame(frames[i++ % 2], &known);
        size_t events = 0;
        for (auto& m : f.messages) events += kelvix::dxtrade::into_broker_events(std::move(m)).size();
        benchmark::DoNotOptimize(events);
    }
    st.SetItemsProcessed(st.iterations() * n);
    st.counters["time_per_order"] = benchmark::Counter(static_cast<double>(st.iterations()) * n,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrdersBodyResent)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
