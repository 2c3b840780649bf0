// One main-loop pass at 200×60 with 10,000 session orders (and 500, a quieter day) and 200 positions: the merge of the
// account's orders into the session list, the realized P&L, the full draw into the buffer and
// the flush through ncurses, which writes only what changed. Between frames one cell changes
// (the status line's text), so the bytes per frame are the diff's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/known_orders.h"
#include "core/model/records_json.h"
#include "tests/fake_broker.h"
#include "tui/app.h"
#include "tui/main_loop.h"
#include "journal/order_logger.h"
#include "tui/components/realized_pnl.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"
#include "tui/terminal.h"

namespace kelvix::tui {
namespace {

using namespace test_fixtures;

constexpr uint16_t kWidth = 200;
constexpr uint16_t kHeight = 60;

App big_app(int orders = 10000) {
    App app;
    app.session.handle = std::make_shared<testing::FakeHandle>();
    app.session.broker_name = "dxtrade";
    app.app_state.accounts = {account("1001", "PAPER-1", true)};
    app.app_state.current_account = app.app_state.accounts[0];
    app.app_state.metrics = [] {
        AccountMetrics m;
        m.open_pl = -12.5;
        m.equity = 100000;
        m.stock_buying_power = 4e5;
        return m;
    }();
    for (int i = 0; i < 200; ++i) {
        Position p;
        p.symbol = fmt::format("SYM{}", i);
        p.uid = fmt::format("u{}", i);
        p.quantity = (i % 3 - 1) * 100.0;
        p.cost = 1000 + i;
        p.cost_basis = 10 + i * 0.01;
        app.app_state.positions.push_back(p);
    }
    // Alternating opening and closing fills over 200 instruments, as a busy day's history.
    for (int i = 0; i < orders; ++i) {
        Order o;
        o.order_id = fmt::format("ord-{}", i);
        o.order_chain_id = fmt::format("chain-{}", i);
        o.instrument = fmt::format("SYM{}", i % 200);
        o.side = i % 2 ? "SELL" : "BUY";
        o.order_type = "LIMIT";
        o.status = i % 10 == 9 ? "WORKING" : "FILLED";
        o.transaction_time =
            fmt::format("2026-12-15T{:02}:{:02}:{:02}.{:03}Z", 9 + i / 3600 % 8, i / 60 % 60, i % 60, i % 1000);
        o.quantity = 10;
        o.filled_quantity = 10;
        o.average_price = 100 + (i % 7);
        o.limit_price = 100 + (i % 7);
        OrderLeg leg;
        leg.position_effect = (i / 200) % 2 ? "CLOSING" : "OPENING";
        o.legs = std::vector<OrderLeg>{leg};
        app.app_state.orders.push_back(o);
    }
    app.sync_session_orders();
    app.screen.active_symbol = "SYM5";
    app.app_state.quotes["SYM5"] = quote("SYM5", 105.1, 105.2, 105.15);
    app.screen.main_view.orders_focused = true;
    app.screen.main_view.orders_state.selected = static_cast<std::size_t>(orders / 2);
    return app;
}

// Working the row order out again after a stored order's time text changed (the list is then
// out of time order and needs a real sort); between such changes the order is kept.
void BM_SortOrders(benchmark::State& state) {
    App app = big_app();
    Order first = app.session_orders.entries()[0].second;
    int64_t n = 0;
    for (auto _ : state) {
        first.transaction_time = n++ % 2 ? "2026-12-15T17:00:00.000Z" : "2026-12-15T17:00:00.001Z";
        app.session_orders.upsert(*order_key(first), first);
        benchmark::DoNotOptimize(sorted_order_indices(app.session_orders));
    }
}
BENCHMARK(BM_SortOrders)->Unit(benchmark::kMicrosecond);

void BM_RealizedPnl(benchmark::State& state) {
    App app = big_app();
    std::vector<const Order*> rows;
    for (std::size_t i : sorted_order_indices(app.session_orders))
        rows.push_back(&app.session_orders.entries()[i].second);
    for (auto _ : state) benchmark::DoNotOptimize(realized_pnl(rows));
}
BENCHMARK(BM_RealizedPnl)->Unit(benchmark::kMicrosecond);

// A merge of the whole 10,000-order list with one order changed, as for a list that comes
// without word of what changed (the refresh key's, or one of a stream that lost track).
void BM_MergeSessionOrders(benchmark::State& state) {
    App app = big_app();
    size_t n = 0;
    for (auto _ : state) {
        Order& o = app.app_state.orders[n++ * 7919 % app.app_state.orders.size()];
        o.status = o.status == "FILLED" ? "WORKING" : "FILLED";
        app.sync_session_orders();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MergeSessionOrders)->Unit(benchmark::kMicrosecond);

// Text is measured by wcwidth, as the program does once its terminal has set a UTF-8
// character type; the draws without a terminal set one here.
bool use_utf8_locale() { return std::setlocale(LC_CTYPE, "C.UTF-8") || std::setlocale(LC_CTYPE, "C.utf8"); }

// Full draws of one unchanged App into one buffer, as the loop redraws every frame.
void draw_frames(benchmark::State& state, const App& app) {
    if (!use_utf8_locale()) {
        state.SkipWithError("no UTF-8 locale");
        return;
    }
    widgets::Buffer buf(kWidth, kHeight);
    FrameMemo memo;  // as the loop's screen keeps it from frame to frame
    for (auto _ : state) {
        buf.clear();
        render(buf, buf.area(), app, memo);
        benchmark::DoNotOptimize(buf.cells().data());
    }
}

void BM_DrawIntoBuffer(benchmark::State& state) {
    App app = big_app();
    draw_frames(state, app);
}
BENCHMARK(BM_DrawIntoBuffer)->Unit(benchmark::kMicrosecond);

// The same after a tenth of the orders were updated later in the day (status changes move an
// order's time while it keeps its place in the session list), so the list needs a real sort.
void BM_DrawIntoBufferAfterUpdates(benchmark::State& state) {
    App app = big_app();
    for (std::size_t i = 0; i < app.app_state.orders.size(); i += 10)
        app.app_state.orders[i].transaction_time = fmt::format("2026-12-15T16:{:02}:{:02}.000Z", i / 60 % 60, i % 60);
    app.sync_session_orders();
    draw_frames(state, app);
}
BENCHMARK(BM_DrawIntoBufferAfterUpdates)->Unit(benchmark::kMicrosecond);

// Flushes one frame per iteration into a 200×60 terminal that writes to a temporary file, after
// a first frame that paints everything, and reports the bytes each frame wrote. `step` changes
// the App before each frame is drawn.
template <class Step>
void flushed_frames(benchmark::State& state, App& app, Step step) {
    ::setenv("LINES", "60", 1);
    ::setenv("COLUMNS", "200", 1);
    FILE* out = std::tmpfile();
    FILE* in = std::fopen("/dev/null", "r");
    auto term = Terminal::open_on(out, in, "xterm-256color");
    if (!term) {
        state.SkipWithError(term.error().to_string().c_str());
        return;
    }
    widgets::Buffer buf(kWidth, kHeight);
    FrameMemo memo;
    draw_frame(buf, app, memo);
    (void)(*term)->flush(buf);  // the first frame paints everything
    std::fflush(out);
    const long start = std::ftell(out);
    int64_t frames = 0;
    for (auto _ : state) {
        step(frames);
        buf.clear();
        draw_frame(buf, app, memo);
        (void)(*term)->flush(buf);
        ++frames;
    }
    std::fflush(out);
    const long written = std::ftell(out) - start;
    state.counters["bytes_per_frame"] = frames ? static_cast<double>(written) / static_cast<double>(frames) : 0;
    (void)(*term)->restore();
    std::fclose(out);
    std::fclose(in);
}

// The whole pass, with the flush into a terminal that writes to a file.
void BM_Pass(benchmark::State& state) {
    App app = big_app(static_cast<int>(state.range(0)));
    flushed_frames(state, app, [&](int64_t frames) {
        app.screen.status_line = frames % 2 ? "a" : "b";  // one cell differs from the previous frame
        app.sync_session_orders();
    });
}
BENCHMARK(BM_Pass)->Arg(10000)->Arg(500)->Unit(benchmark::kMicrosecond);

// The stream thread's part of a pass that brings an order list, run on a thread of its own as in
// the program (the list's memory is that thread's, not the pass's) and untimed: `run` hands it
// one step and waits until it is done, so the pass itself is never helped by it.
class StreamThread {
public:
    StreamThread() : thread_([this] { serve(); }) {}
    ~StreamThread() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        wake_.notify_all();
        wake_.wait(lock, [&] { return !step_; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || step_; });
            if (!step_) return;
            step_();
            step_ = nullptr;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> step_;
    bool quit_ = false;
    std::thread thread_;
};

// One whole pass of the main loop as the program runs it, at 200×60 with the orders table
// focused on a row in the middle: a quote arrives on the event channel, the loop takes it in
// (events, session order merge, selection limits, active symbol from the selected row), draws
// the frame and flushes what changed (the status line's one cell). With `orders_event`, every
// pass also brings the whole order list again with one order changed, as a DXtrade session
// sends it after each order update and its stream thread reads it (on a thread of its own,
// untimed).
void loop_pass(benchmark::State& state, bool orders_event, std::chrono::microseconds idle = {}) {
    App app = big_app(static_cast<int>(state.range(0)));
    auto ch = make_channel<BrokerEvent>();
    app.session.event_rx.emplace(std::move(ch.rx));
    auto log_ch = make_channel<LogEvent>();
    app.journal.order_logger = std::make_shared<QueuedOrderLog>(log_ch.tx);
    // The list as the platform writes it, and where in it each order's fill price has its last
    // whole digit: an update moves that price (the instrument's realized P&L is matched again).
    std::string frame = R"({"type":"ORDERS","accountId":"1001","body":[)";
    std::vector<std::size_t> price_digit;
    dxtrade::KnownOrders known;
    StreamThread stream;
    BrokerEvent pushed;
    auto push_list = [&] {
        auto messages = dxtrade::parse_atmosphere_frame(frame, &known).messages;
        pushed = std::move(dxtrade::into_broker_events(std::move(messages.at(0))).at(0));
    };
    if (orders_event) {
        constexpr std::string_view kPrice = R"("averagePrice":)";
        for (const Order& o : app.app_state.orders.vec()) {
            if (!price_digit.empty()) frame += ',';
            const std::string text = order_to_log_json(o);
            price_digit.push_back(frame.size() + text.rfind(kPrice) + kPrice.size() + 2);
            frame += text;
        }
        frame += "]}";
        stream.run(push_list);
        ch.tx.send(std::move(pushed));
    }
    update_before_draw(app);
    flushed_frames(state, app, [&](int64_t frames) {
        ch.tx.send(ev::Quote{quote("SYM5", 105.1, 105.2, 105.15)});  // the same figures: nothing to redraw
        if (orders_event) {
            state.PauseTiming();
            stream.run([&] {
                bool closed = false;
                log_ch.rx.drain(closed);  // what the log's thread takes, and lets go of once written
                char& digit = frame[price_digit[static_cast<std::size_t>(frames) % price_digit.size()]];
                digit = digit == '9' ? '0' : '9';
                push_list();
            });
            state.ResumeTiming();
            ch.tx.send(std::move(pushed));
        }
        if (idle.count() > 0) {
            state.PauseTiming();
            for (const auto until = std::chrono::steady_clock::now() + idle;
                 std::chrono::steady_clock::now() < until;) {}
            state.ResumeTiming();
        }
        app.screen.status_line = frames % 2 ? "a" : "b";
        update_before_draw(app);
    });
}

void BM_LoopPass(benchmark::State& state) { loop_pass(state, false); }
BENCHMARK(BM_LoopPass)->Arg(10000)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_LoopPassWithOrdersEvent(benchmark::State& state) { loop_pass(state, true); }
BENCHMARK(BM_LoopPassWithOrdersEvent)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The quiet pass, each after 1 ms of untimed busy waiting on its core, about what the stream
// thread's reading of a resent 10,000-order list takes before each pass above: what the same
// pass costs once the time between passes has let its memory go cold.
void BM_LoopPassAfterIdle(benchmark::State& state) { loop_pass(state, false, std::chrono::milliseconds(1)); }
BENCHMARK(BM_LoopPassAfterIdle)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A pass that handles one key and carries no event: the selection moves one row down, then back
// up, so the active symbol and the highlighted row change with every key, as when a trader walks
// the orders table.
void BM_KeyPass(benchmark::State& state) {
    App app = big_app(static_cast<int>(state.range(0)));
    auto ch = make_channel<BrokerEvent>();
    app.session.event_rx.emplace(std::move(ch.rx));
    update_before_draw(app);
    flushed_frames(state, app, [&](int64_t frames) {
        KeyEvent key;
        key.code = KeyCode::Char;
        key.ch = frames % 2 ? U'k' : U'j';
        benchmark::DoNotOptimize(handle_event(app, TermEvent::of(key)));
        update_before_draw(app);
    });
}
BENCHMARK(BM_KeyPass)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvix::tui
