// Decoding cost of the largest message the order stream carries, and of a place-order frame.
#include <benchmark/benchmark.h>

#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/reader_fuzz.h"

namespace {

// Replaces each '|' with the NUL terminator the decoder expects.
std::string wire(const std::string& bar) {
    std::string s = bar;
    for (char& c : s)
        if (c == '|') c = '\0';
    return s;
}

// Times decoding of the open-order seed at version 176.
void BM_DecodeOpenOrder(benchmark::State& state) {
    std::string payload;
    for (const auto& s : kelvix::tws::fuzz::seeds())
        if (s.rfind("5|", 0) == 0) payload = wire(s);
    for (auto _ : state) benchmark::DoNotOptimize(kelvix::tws::decode(payload, 176));
    // Reports throughput as payload bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeOpenOrder);

// Times encoding of an AAPL limit order at gate 176. The tif field keeps Order's default.
void BM_EncodePlaceOrder(benchmark::State& state) {
    kelvix::tws::Order o;
    o.action = "BUY";
    o.total_quantity = 100;
    o.order_type = "LMT";
    o.lmt_price = 189.25;
    o.account = "DU1234567";
    auto c = kelvix::tws::stock_contract("AAPL");
    for (auto _ : state) benchmark::DoNotOptimize(kelvix::tws::encode_place_order(176, 7, c, o));
}
BENCHMARK(BM_EncodePlaceOrder);

}  // namespace
