// The reducer on the UI thread's hot path: a full order-list push and a quote burst.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/model/state.h"

namespace kelvix {
namespace {

// Builds n working limit orders for account A1 with distinct ids and codes, symbols cycling over
// 50 values by i % 50, and one leg each, so every order carries strings and a leg vector.
std::vector<Order> make_orders(int n) {
    std::vector<Order> v;
    v.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Order o;
        o.account = "A1";
        o.order_id = std::to_string(100000 + i);
        o.order_code = fmt::format("C{}", i);
        o.version = 3;
        o.order_type = "LIMIT";
        o.instrument = fmt::format("SYM{}", i % 50);
        o.status = "WORKING";
        o.side = i % 2 ? "BUY" : "SELL";
        o.tif = "DAY";
        o.quantity = 100;
        o.limit_price = 12.5 + i;
        o.legs = std::vector<OrderLeg>{OrderLeg{o.instrument, "OPEN", 12.5, 1, 100, 0, 100, {}}};
        v.push_back(std::move(o));
    }
    return v;
}

// Makes A1 current so that Orders events for it install directly instead of being buffered.
AppState with_account() {
    AppState s;
    Account a;
    a.id = "A1";
    s.apply(ev::Accounts{{a}, a});
    return s;
}

// Measures the reducer replacing a 1000-order list, with the event copy made while timing is
// paused.
void BM_ApplyOrders1000(benchmark::State& st) {
    AppState s = with_account();
    const auto orders = make_orders(1000);
    for (auto _ : st) {
        st.PauseTiming();
        BrokerEvent e = ev::Orders{"A1", orders};  // the copy belongs to the producer, not the reducer
        st.ResumeTiming();
        s.apply(std::move(e));
        // Keeps the installed list observable so the work is not discarded.
        benchmark::DoNotOptimize(s.orders.data());
    }
    st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_ApplyOrders1000);

// Applies 10000 quotes over 200 symbols, so each symbol is merged 50 times per iteration and only
// the first iteration inserts; every third quote also carries a last price.
void BM_ApplyQuoteBurst10000(benchmark::State& st) {
    AppState s = with_account();
    std::vector<std::string> symbols;
    for (int i = 0; i < 200; ++i) symbols.push_back(fmt::format("SYM{}", i));
    for (auto _ : st) {
        for (int i = 0; i < 10000; ++i) {
            PriceQuote q;
            q.symbol = symbols[static_cast<size_t>(i) % symbols.size()];
            q.bid = 10.0 + i * 0.01;
            q.ask = q.bid ? *q.bid + 0.01 : 0;
            if (i % 3 == 0) q.last = 10.0;
            s.apply(ev::Quote{std::move(q)});
        }
        benchmark::DoNotOptimize(s.quotes.size());
    }
    st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_ApplyQuoteBurst10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvix
