#include "tui/main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/known_orders.h"
#include "core/text/utf8.h"
#include "tests/fake_broker.h"
#include "core/process/debug_log.h"
#include "journal/order_logger.h"
#include "tui/components/main_view.h"
#include "core/process/quit_signal.h"
#include "tui/session.h"
#include "journal/sqlite_order_log.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using testing::FakeStreamer;
using testing::make_order;
using testing::make_position;
using namespace std::chrono_literals;

KeyEvent ch(char32_t c, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::Char, c, mods, 0}; }

// Watches what the loop hands to the order log, and whether the account state had already taken
// the orders in at that moment.
struct RecordingLog : OrderLog {
    const App* app = nullptr;
    std::vector<std::pair<std::string, size_t>> logged;
    std::vector<bool> applied_before;
    int shutdowns = 0;
    // Every call in order: "A1: 7 8" for a list, "shutdown".
    std::vector<std::string> calls;
    void log_orders(const std::string& account, const std::vector<Order>& orders) override {
        logged.emplace_back(account, orders.size());
        applied_before.push_back(app && app->app_state.orders == orders);
        std::string call = account + ":";
        for (const Order& o : orders) call.append(" ").append(o.order_id.value_or("?"));
        calls.push_back(call);
    }
    void shutdown_and_wait(int64_t) override {
        ++shutdowns;
        calls.push_back("shutdown");
    }
};

// A temporary HOME (the order log's database goes below it) and a debug log the test reads.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("kelvix-loop-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        setenv("HOME", dir_.c_str(), 1);
        debug_path_ = dir_ / "debug.log";
        init_debug_log(debug_path_.string());
        app_.services.load_credentials = [] { return Result<std::pair<std::string, std::string>>({"", ""}); };
        log_ = std::make_shared<RecordingLog>();
        log_->app = &app_;
        app_.services.start_order_log = [this]() -> std::expected<std::shared_ptr<OrderLog>, std::string> {
            return log_;
        };
    }
    void TearDown() override {
        do_disconnect(app_);  // stops the order logger before its folder goes
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    std::string debug_text() const {
        std::ifstream in(debug_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs passes until `done` holds (at most 20 s: the worker threads may start late on a loaded machine).
    template <class F>
    bool pump(F done) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            update_before_draw(app_);
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Connects through a test back end whose events the test sends through `events_`.
    void connect_ok(AppState snapshot = {}) {
        handle_ = std::make_shared<FakeHandle>();
        auto ch = make_channel<BrokerEvent>();
        events_ = std::move(ch.tx);
        auto rx = std::make_shared<Receiver<BrokerEvent>>(std::move(ch.rx));
        auto h = handle_;
        app_.services.connect = [h, rx, snapshot](const Config&) -> ConnectResult {
            return BrokerSession{snapshot, h, std::make_unique<FakeStreamer>(std::move(*rx))};
        };
        start_connect(app_);
        ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    }
    // Three AAPL held, and a quote for it with the given sides.
    void send_aapl_held_and_quoted(std::optional<double> bid, std::optional<double> ask) {
        events_.send(ev::Positions{"", {make_position("a", "AAPL", 3)}});
        PriceQuote q;
        q.symbol = "AAPL";
        q.bid = bid;
        q.ask = ask;
        events_.send(ev::Quote{q});
    }

    std::filesystem::path dir_, debug_path_;
    std::shared_ptr<RecordingLog> log_;
    std::optional<std::string> old_home_;
    App app_;
    std::shared_ptr<FakeHandle> handle_;
    Sender<BrokerEvent> events_;
};

TEST_F(LoopTest, ConnectSuccessStreamsEvents) {
    AppState snap;
    snap.accounts = {testing::make_account("A1")};
    snap.current_account = testing::make_account("A1");
    connect_ok(snap);
    EXPECT_EQ(app_.screen.status_line, "Connected to dxtrade");
    EXPECT_EQ(app_.session.broker_name, "dxtrade");
    EXPECT_TRUE(app_.session.handle);
    EXPECT_FALSE(app_.session.connect_rx);
    EXPECT_EQ(app_.app_state.current_account_id(), "A1");
    EXPECT_EQ(app_.journal.order_logger, log_);

    // A burst is applied whole in one pass.
    for (int i = 0; i < 500; ++i) {
        PriceQuote q;
        q.symbol = std::string("S").append(std::to_string(i));
        q.bid = i;
        events_.send(ev::Quote{q});
    }
    events_.send(ev::Orders{"A1", {make_order("1", "AAPL", "2026-01-01T10:00:00Z")}});
    update_before_draw(app_);
    EXPECT_EQ(app_.app_state.quotes.size(), 500u);
    EXPECT_NE(app_.session_orders.find("1"), nullptr);
    ASSERT_EQ(log_->logged.size(), 1u);
    EXPECT_EQ(log_->logged[0], std::make_pair(std::string("A1"), size_t{1}));
    EXPECT_FALSE(log_->applied_before[0]);  // logged first, applied after

    // An order list that leaves the account state keeps its orders in the session list.
    events_.send(ev::Orders{"A1", {}});
    update_before_draw(app_);
    EXPECT_TRUE(app_.app_state.orders.empty());
    EXPECT_EQ(app_.session_orders.size(), 1u);
    EXPECT_EQ(log_->logged.size(), 2u);  // the empty list too: the log itself drops it

    main_view::on_key(app_, ch(U'c'));
    EXPECT_EQ(app_.screen.status_line, "Already connected — press d to disconnect");
    EXPECT_EQ(debug_text(), "connected to dxtrade\n");
}

TEST_F(LoopTest, APushedAccountMoveTakesTheHandleAlongAndEmptiesTheOrderList) {
    const Account p1 = testing::make_account("DEMO-PAPER-1", true), p2 = testing::make_account("DEMO-PAPER-2", true),
                  live = testing::make_account("LIVE-9", false);
    AppState snap;
    snap.accounts = {p1, p2, live};
    snap.current_account = p1;
    connect_ok(snap);
    Order nvda = make_order("900", "NVDA", "2026-01-01T10:00:00Z");
    nvda.account = "DEMO-PAPER-1";
    events_.send(ev::Orders{"DEMO-PAPER-1", {nvda}});
    update_before_draw(app_);
    ASSERT_EQ(app_.session_orders.size(), 1u);

    // The platform's session moved elsewhere, and the new account's orders follow in the same burst.
    events_.send(ev::Accounts{{p1, p2, live}, p2});
    events_.send(ev::Orders{"DEMO-PAPER-2", {make_order("77", "SPY", "2026-01-01T11:00:00Z")}});
    update_before_draw(app_);
    EXPECT_EQ(handle_->follows, std::vector<std::string>{"DEMO-PAPER-2"});
    EXPECT_TRUE(handle_->switches.empty());  // the platform is there already: nothing is asked of it
    EXPECT_EQ(app_.session.handle_account, "DEMO-PAPER-2");
    EXPECT_EQ(app_.session_orders.find("900"), nullptr);
    EXPECT_NE(app_.session_orders.find("77"), nullptr);
    EXPECT_EQ(app_.screen.status_line, "Connected to dxtrade");

    // The same account again moves nothing.
    events_.send(ev::Accounts{{p1, p2, live}, p2});
    update_before_draw(app_);
    EXPECT_EQ(handle_->follows.size(), 1u);
    EXPECT_EQ(app_.session_orders.size(), 1u);

    // A live account without permission: told once, when the move is seen.
    events_.send(ev::Accounts{{p1, p2, live}, live});
    update_before_draw(app_);
    const std::string blocked = "Blocked: LIVE-9 is a live account (enable allow_live to trade live)";
    EXPECT_EQ(app_.screen.status_line, blocked);
    EXPECT_EQ(handle_->follows.back(), "LIVE-9");
    app_.screen.status_line = "Refreshed";
    events_.send(ev::Quote{PriceQuote{"AAPL", 10, 11, 10.5, std::nullopt, std::nullopt}});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line, "Refreshed");

    // Back onto a paper account: followed as well, and nothing to say.
    events_.send(ev::Accounts{{p1, p2, live}, p1});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line, "Refreshed");
    EXPECT_EQ(app_.session.handle_account, "DEMO-PAPER-1");
    EXPECT_TRUE(handle_->switches.empty());
}

TEST_F(LoopTest, ConnectOutcomes) {
    struct Case {
        std::function<ConnectResult(const Config&)> fn;
        const char* status;
        const char* debug;
    } cases[] = {
        {[](const Config&) -> ConnectResult { return fail(Error::login_failed("bad password")); },
         "Connection failed: login failed: bad password", "connection failed: login failed: bad password\n"},
        {[](const Config&) -> ConnectResult { throw std::runtime_error("boom"); }, "Connection thread died", ""},
        {[](const Config&) -> ConnectResult {
             return BrokerSession{AppState{}, std::make_shared<FakeHandle>(),
                                  std::make_unique<FakeStreamer>(Error::websocket("closed"))};
         },
         "Stream failed: WebSocket error: closed", "stream failed: WebSocket error: closed\n"},
    };
    for (auto& c : cases) {
        std::filesystem::resize_file(debug_path_, 0);
        app_.services.connect = c.fn;
        start_connect(app_);
        EXPECT_TRUE(app_.session.connecting);
        EXPECT_EQ(app_.screen.status_line, "Connecting to dxTrade…");
        ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
        EXPECT_EQ(app_.screen.status_line, c.status);
        EXPECT_FALSE(app_.session.handle);
        EXPECT_FALSE(app_.session.connect_rx);
        EXPECT_EQ(debug_text(), c.debug);
    }
    // The IB label follows the configured broker type.
    app_.config.broker.broker_type = BrokerType::Ibkr;
    app_.services.connect = [](const Config&) -> ConnectResult { return fail(Error::io("x")); };
    start_connect(app_);
    EXPECT_EQ(app_.screen.status_line, "Connecting to IBKR…");
}

TEST_F(LoopTest, OrderLogStartsAfterEveryConnectAndAFailureKeepsThePrevious) {
    app_.services.connect = [](const Config&) -> ConnectResult {
        return BrokerSession{AppState{}, std::make_shared<FakeHandle>(),
                             std::make_unique<FakeStreamer>(Error::websocket("closed"))};
    };
    start_connect(app_);
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    EXPECT_EQ(app_.journal.order_logger, log_);  // also when the stream did not start

    app_.services.start_order_log = []() -> std::expected<std::shared_ptr<OrderLog>, std::string> {
        return std::unexpected(std::string("Failed to spawn order-logger thread: Resource temporarily unavailable"));
    };
    std::filesystem::resize_file(debug_path_, 0);
    start_connect(app_);
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    EXPECT_EQ(app_.journal.order_logger, log_);
    EXPECT_EQ(app_.screen.status_line, "Stream failed: WebSocket error: closed");  // nothing on screen
    EXPECT_EQ(debug_text(),
              "stream failed: WebSocket error: closed\n"
              "order logger failed: Failed to spawn order-logger thread: Resource temporarily unavailable\n");
}

TEST_F(LoopTest, ConnectSnapshotOrdersAreLoggedOnceForTheCurrentAccount) {
    AppState snap;
    snap.accounts = {testing::make_account("A1"), testing::make_account("A2")};
    snap.current_account = testing::make_account("A1");
    snap.orders = {make_order("7", "NVDA", "t0"), make_order("8", "AAPL", "t1")};
    connect_ok(snap);
    EXPECT_EQ(log_->calls, std::vector<std::string>{"A1: 7 8"});
    // Passes with nothing new log nothing more; an event's list is logged as always.
    update_before_draw(app_);
    update_before_draw(app_);
    events_.send(ev::Orders{"A1", {make_order("7", "NVDA", "t2", "FILLED")}});
    update_before_draw(app_);
    EXPECT_EQ(log_->calls, (std::vector<std::string>{"A1: 7 8", "A1: 7"}));

    // Each session logs what it started with, also when its stream did not start; a snapshot
    // without orders logs nothing.
    do_disconnect(app_);
    log_->calls.clear();
    app_.services.connect = [snap](const Config&) -> ConnectResult {
        return BrokerSession{snap, std::make_shared<FakeHandle>(),
                             std::make_unique<FakeStreamer>(Error::websocket("closed"))};
    };
    start_connect(app_);
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    EXPECT_EQ(log_->calls, std::vector<std::string>{"A1: 7 8"});
    do_disconnect(app_);
    log_->calls.clear();
    connect_ok(AppState{});
    update_before_draw(app_);
    EXPECT_TRUE(log_->calls.empty());
}

// TWS's order events hold one order each, and replace the state's list with it: one that waits
// in the channel when the connect's result is taken in must not push the snapshot's other orders
// out of the table.
TEST_F(LoopTest, AnOrderEventWaitingAtTheConnectLeavesTheSnapshotsOrdersInTheTable) {
    AppState snap;
    snap.orders = {make_order("1", "AAPL", "t1"), make_order("2", "TSLA", "t2")};
    auto ch = make_channel<BrokerEvent>();
    ch.tx.send(ev::Orders{"", {make_order("2", "TSLA", "t3", "FILLED")}});
    events_ = std::move(ch.tx);
    auto rx = std::make_shared<Receiver<BrokerEvent>>(std::move(ch.rx));
    handle_ = std::make_shared<FakeHandle>();
    auto h = handle_;
    app_.services.connect = [h, rx, snap](const Config&) -> ConnectResult {
        return BrokerSession{snap, h, std::make_unique<FakeStreamer>(std::move(*rx))};
    };
    start_connect(app_);
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    ASSERT_EQ(app_.session_orders.size(), 2u);
    EXPECT_EQ(app_.session_orders.find("1")->status, "WORKING");
    EXPECT_EQ(app_.session_orders.find("2")->status, "FILLED");
}

TEST_F(LoopTest, DisconnectWhileConnectingShowsOnlyTheSecondConnect) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    app_.services.connect = [gate](const Config&) -> ConnectResult {
        gate.wait();
        return fail(Error::http("first"));
    };
    start_connect(app_);
    do_disconnect(app_);
    EXPECT_EQ(app_.screen.status_line, "Disconnected");
    app_.services.connect = [](const Config&) -> ConnectResult { return fail(Error::http("second")); };
    start_connect(app_);
    release.set_value();
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    EXPECT_EQ(app_.screen.status_line, "Connection failed: HTTP error: second");
}

TEST_F(LoopTest, StreamEndIsToldOnceAndTheSessionStays) {
    connect_ok();
    events_ = Sender<BrokerEvent>();  // the stream thread ends
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line, "Stream ended — press d, then c to reconnect");
    EXPECT_TRUE(app_.session.handle);
    app_.screen.status_line = "something else";
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line, "something else");
    EXPECT_EQ(debug_text(), "connected to dxtrade\nstream ended\n");
    main_view::on_key(app_, ch(U'd'));
    EXPECT_EQ(app_.screen.status_line, "Disconnected");
    EXPECT_EQ(handle_->disconnects, 1);
}

// Orders the broker took but never confirmed before the stream ended are named: only TWS can
// tell what became of them.
TEST_F(LoopTest, StreamEndNamesTheOrdersLeftUnconfirmed) {
    connect_ok();
    handle_->unconfirmed = {"1", "2"};
    events_ = Sender<BrokerEvent>();
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line,
              "Stream ended — order 1, 2 state unknown, check TWS; press d, then c to reconnect");
}

TEST_F(LoopTest, DisconnectResetsTheRecord) {
    connect_ok();
    app_.config.account.id = "KEEP";
    events_.send(ev::Orders{"", {make_order("1", "AAPL", "t")}});
    update_before_draw(app_);
    app_.screen.main_view.orders_focused = true;
    app_.screen.main_view.orders_state.select(0);
    app_.screen.mode = Mode::OrderEntry;
    app_.screen.order_entry.symbol = "AAPL";
    app_.screen.account_picker.selected = 3;
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.active_symbol, "AAPL");
    do_disconnect(app_);
    EXPECT_EQ(handle_->disconnects, 1);
    EXPECT_FALSE(app_.session.handle);
    EXPECT_FALSE(app_.session.event_rx);
    EXPECT_FALSE(app_.journal.order_logger);
    EXPECT_EQ(log_->shutdowns, 1);
    EXPECT_TRUE(app_.session_orders.empty());
    EXPECT_TRUE(app_.app_state.orders.empty());
    EXPECT_EQ(app_.screen.main_view.orders_state.selected, std::nullopt);
    EXPECT_EQ(app_.screen.order_entry, OrderEntry{});
    EXPECT_EQ(app_.screen.active_symbol, std::nullopt);
    EXPECT_EQ(app_.screen.mode, Mode::Normal);
    EXPECT_EQ(app_.session.broker_name, "");
    EXPECT_EQ(app_.config.account.id, "KEEP");
    EXPECT_EQ(app_.screen.account_picker.selected, 3u);
    EXPECT_NE(debug_text().find("disconnecting\n"), std::string::npos);
}

TEST_F(LoopTest, SelectionsStayOnTheSameRowsWhenListsChange) {
    connect_ok();
    events_.send(ev::Orders{
        "", {make_order("1", "OLD", "2026-01-01T10:00:00Z"), make_order("2", "MID", "2026-01-01T11:00:00Z")}});
    events_.send(ev::Positions{"", {make_position("a", "AAA", 1), make_position("b", "BBB", 2)}});
    update_before_draw(app_);
    app_.screen.main_view.orders_focused = true;
    app_.screen.main_view.orders_state.select(1);  // row 1 = "OLD" (newest first)
    app_.screen.main_view.positions_state.select(1);
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.active_symbol, "OLD");

    // A new order arrives on top and the positions come back in another order.
    events_.send(
        ev::Orders{"",
                   {make_order("1", "OLD", "2026-01-01T10:00:00Z"), make_order("2", "MID", "2026-01-01T11:00:00Z"),
                    make_order("3", "NEW", "2026-01-01T12:00:00Z")}});
    events_.send(
        ev::Positions{"", {make_position("b", "BBB", 2), make_position("c", "CCC", 1), make_position("a", "AAA", 1)}});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.main_view.orders_state.selected, 2u);
    EXPECT_EQ(app_.screen.main_view.positions_state.selected, 0u);
    EXPECT_EQ(app_.screen.active_symbol, "OLD");

    // A selected position that is gone leaves no row selected (the row that slid into its place
    // is another position), and is taken up again when it comes back.
    app_.screen.main_view.orders_focused = false;
    app_.screen.main_view.positions_state.select(2);
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.active_symbol, "AAA");
    events_.send(ev::Positions{"", {make_position("b", "BBB", 2)}});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.main_view.positions_state.selected, std::nullopt);
    EXPECT_EQ(app_.screen.main_view.position_gone, (GonePosition{"u:a", "AAA"}));
    EXPECT_EQ(app_.screen.active_symbol, "AAA");  // not BBB, which the trader never selected
    events_.send(ev::Positions{"", {}});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.main_view.positions_state.selected, std::nullopt);
    events_.send(ev::Positions{"", {make_position("b", "BBB", 2), make_position("a", "AAA", 1)}});
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.main_view.positions_state.selected, 1u);
    EXPECT_EQ(app_.screen.main_view.position_gone, std::nullopt);
}

TEST_F(LoopTest, ActiveSymbolSubscribesOnceAndSurvivesRowsWithoutSymbol) {
    connect_ok();
    Position nosym = make_position("n", "", 1);
    nosym.symbol.reset();
    events_.send(ev::Positions{"", {make_position("a", "AAA", 1), nosym}});
    update_before_draw(app_);
    app_.screen.main_view.positions_state.select(0);
    update_before_draw(app_);
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.active_symbol, "AAA");
    ASSERT_EQ(handle_->subscriptions.size(), 1u);
    EXPECT_EQ(handle_->subscriptions[0], std::vector<std::string>{"AAA"});
    app_.screen.main_view.positions_state.select(1);
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.active_symbol, "AAA");
    EXPECT_NE(debug_text().find("active symbol → AAA\n"), std::string::npos);
}

// The loop merges the account's orders only when something may have changed them; every way an
// order list can change must still reach the session list on the next pass.
TEST_F(LoopTest, EveryOrderChangeReachesTheSessionList) {
    AppState snap;
    Account acct = testing::make_account("A1", true);
    snap.accounts = {acct};
    snap.current_account = acct;
    Order rejected = make_order("1", "AAPL", "2026-01-01T10:00:00Z", "REJECTED");
    snap.orders = {rejected};
    connect_ok(snap);
    ASSERT_NE(app_.session_orders.find("1"), nullptr);  // the snapshot's orders, without any event

    // Changed in place by an event that is not an order list.
    events_.send(ev::OrderRejection{"1", "AAPL", "no funds"});
    update_before_draw(app_);
    EXPECT_EQ(app_.session_orders.find("1")->reject_reason, "no funds");

    // Quotes alone change nothing, however many pass.
    PriceQuote q;
    q.symbol = "AAPL";
    events_.send(ev::Quote{q});
    update_before_draw(app_);
    EXPECT_EQ(app_.session_orders.size(), 1u);

    // A key that empties the session list and leaves the orders in the account state (switching to
    // the same account): the next pass brings them back.
    app_.screen.mode = Mode::AccountSwitch;
    app_.screen.account_picker.selected = 0;
    handle_event(app_, TermEvent::of(KeyEvent{KeyCode::Enter, 0, MOD_NONE, 0}));
    ASSERT_EQ(handle_->switches, std::vector<std::string>{"A1"});
    EXPECT_TRUE(app_.session_orders.empty());
    update_before_draw(app_);
    ASSERT_NE(app_.session_orders.find("1"), nullptr);
    EXPECT_EQ(app_.session_orders.find("1")->reject_reason, "no funds");
}

// The list an order event replaces leaves the pass inside the log's event, which then holds its
// only reference: it is freed where the event is taken, and the pass never reads it again. A list
// the state keeps (an event for another account) is only lent.
TEST_F(LoopTest, AReplacedOrderListLeavesWithTheLogsEvent) {
    AppState snap;
    snap.accounts = {testing::make_account("A1"), testing::make_account("A2")};
    snap.current_account = snap.accounts[0];
    connect_ok(snap);
    auto log_ch = make_channel<LogEvent>();
    app_.journal.order_logger = std::make_shared<test_fixtures::QueuedOrderLog>(log_ch.tx);
    auto take = [&] {
        bool closed = false;
        std::deque<LogEvent> got = log_ch.rx.drain(closed);
        std::vector<LogEvent::Rows> rows;
        for (LogEvent& e : got) rows.push_back(std::get<LogEvent::Rows>(std::move(e.v)));
        return rows;
    };
    const std::vector<Order> first = {make_order("1", "AAPL", "2026-01-01T10:00:00Z"),
                                      make_order("2", "MSFT", "2026-01-01T10:01:00Z")};
    const std::vector<Order> second = {make_order("1", "AAPL", "2026-01-01T10:00:00Z", "FILLED")};

    events_.send(ev::Orders{"A1", first});
    update_before_draw(app_);
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outgoing, nullptr);  // the state held no orders
    ASSERT_NE(got[0].shared, nullptr);
    EXPECT_EQ(*got[0].shared, first);
    got.clear();

    events_.send(ev::Orders{"A2", second});  // not the current account: the state keeps its list
    update_before_draw(app_);
    got = take();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].outgoing, nullptr);
    EXPECT_EQ(got[0].outgoing.get(), &app_.app_state.orders.vec());
    got.clear();

    events_.send(ev::Orders{"A1", second});
    events_.send(ev::Orders{"A1", {}});  // an emptied list still hands its predecessor over
    update_before_draw(app_);
    got = take();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0].outgoing, nullptr);
    EXPECT_EQ(got[0].outgoing.use_count(), 1);
    EXPECT_EQ(*got[0].outgoing, first);
    // The list the first event brought and the second one replaced: held by the two events alone.
    ASSERT_NE(got[1].outgoing, nullptr);
    EXPECT_EQ(got[1].outgoing, got[0].shared);
    EXPECT_EQ(got[1].outgoing.use_count(), 2);
    EXPECT_EQ(*got[1].outgoing, second);
    EXPECT_EQ(got[1].shared, nullptr);  // no rows for the empty list
    EXPECT_TRUE(app_.app_state.orders.empty());
    EXPECT_EQ(app_.session_orders.find("1")->status, "FILLED");
    EXPECT_EQ(app_.session_orders.find("2")->status, "WORKING");
}

// TWS sends one changed order per list: two such lists waiting for the same pass must both reach
// the session list and the drawn table, not only the later one.
TEST_F(LoopTest, EveryOrderOfABurstReachesTheTable) {
    AppState snap;
    snap.accounts = {testing::make_account("A1", true)};
    snap.current_account = snap.accounts[0];
    connect_ok(snap);
    auto order = [](std::string id, std::string symbol, std::string side, std::string time) {
        Order o = make_order(std::move(id), std::move(symbol), std::move(time));
        o.side = std::move(side);
        o.order_type = "LIMIT";
        o.quantity = 10;
        o.limit_price = 150.25;
        return o;
    };
    events_.send(ev::Orders{"A1", {order("1", "AAPL", "BUY", "2026-01-01T10:00:00Z")}});
    events_.send(ev::Orders{"A1", {order("2", "MSFT", "SELL", "2026-01-01T10:00:01Z")}});
    update_before_draw(app_);
    ASSERT_EQ(log_->logged.size(), 2u);  // one pass took both
    EXPECT_NE(app_.session_orders.find("1"), nullptr);
    EXPECT_NE(app_.session_orders.find("2"), nullptr);

    widgets::Buffer buf(100, 20);
    render(buf, buf.area(), app_);
    std::string table;
    for (uint16_t y = 11; y < 16; ++y) table += buf.row_text(y) + "\n";
    EXPECT_EQ(table,
              R"(┌ Orders (2) ──────────────────────────────────────────────────────────────────────────────────────┐
│Symbol   Side   Type   Qty    Limit   Fill    P&L      Status     Time                            │
│MSFT     SELL   LIMIT  10.0   150.25  --               WORKING    10:00:01                        │
│AAPL     BUY    LIMIT  10.0   150.25  --               WORKING    10:00:00                        │
│                                                                                                  │
)");
}

// The screen of run_tui: plays a script of events, then quits.
class ScriptScreen : public LoopScreen {
public:
    std::deque<TermEvent> script;
    int draws = 0, discards = 0;
    std::vector<uint64_t> timeouts;
    Status draw(App&) override {
        ++draws;
        return {};
    }
    Result<TermEvent> poll(uint64_t timeout_ms) override {
        timeouts.push_back(timeout_ms);
        if (script.empty()) return TermEvent::of(ch(U'q'));
        TermEvent e = script.front();
        script.pop_front();
        return e;
    }
    void discard_input() override { ++discards; }
};

TEST_F(LoopTest, RunHandlesOneEventPerPassAndQuits) {
    connect_ok();
    send_aapl_held_and_quoted(10.0, std::nullopt);
    app_.config.hotkeys = {{"Z", "limit_sell", std::nullopt, std::nullopt}};
    app_.refresh_ms = UINT64_MAX;
    ScriptScreen screen;
    KeyEvent release_like = ch(U'j');
    screen.script = {TermEvent::resize(), TermEvent::none(), TermEvent::of(release_like), TermEvent::of(ch(U'Z'))};
    ASSERT_TRUE(run_tui(app_, screen));
    EXPECT_EQ(screen.draws, 5);
    EXPECT_EQ(screen.timeouts.front(), static_cast<uint64_t>(INT_MAX));
    ASSERT_EQ(handle_->placed.size(), 1u);  // j selected AAPL, Z sold it
    EXPECT_EQ(handle_->placed[0].limit_price, 10.0);
    EXPECT_EQ(screen.discards, 1);  // what was typed during the order call is thrown away
    EXPECT_EQ(handle_->disconnects, 1);
    EXPECT_EQ(app_.screen.status_line, "Disconnected");
    EXPECT_NE(debug_text().find("hotkey limit_sell AAPL x1 @ 10.00\n"), std::string::npos) << debug_text();
}

// The quit signals' handler for one test, the previous dispositions put back after it.
class QuitSignalsInstalled {
public:
    QuitSignalsInstalled() {
        for (int sig : kSignals) ::sigaction(sig, nullptr, &saved_[sig]);
        install_quit_signals();
        clear_quit_signal();
    }
    ~QuitSignalsInstalled() {
        for (int sig : kSignals) ::sigaction(sig, &saved_[sig], nullptr);
        clear_quit_signal();
    }
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

private:
    struct sigaction saved_[NSIG] {};
};

// A screen whose first wait is cut short by a signal (after `during_wait` ran), optionally
// failing the way a terminal that hung up fails; later waits give `q`.
class SignalScreen : public LoopScreen {
public:
    int sig = 0;
    bool input_fails = false;
    std::function<void()> during_wait;
    int draws = 0, polls = 0;
    Status draw(App&) override {
        ++draws;
        return {};
    }
    Result<TermEvent> poll(uint64_t) override {
        if (++polls > 1) return TermEvent::of(ch(U'q'));
        if (during_wait) during_wait();
        if (sig != 0) ::raise(sig);
        if (input_fails) return fail(Error::io("terminal input closed"));
        return TermEvent::none();
    }
    void discard_input() override {}
};

TEST_F(LoopTest, QuitSignalEndsTheSessionWithinOnePassAndTheLogGetsWhatWasWaiting) {
    QuitSignalsInstalled installed;
    struct Case {
        int sig;
        bool input_fails;  // a hang-up: the terminal's input fails together with the signal
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGHUP, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.sig << (c.input_fails ? ", input fails" : ""));
        clear_quit_signal();
        log_->calls.clear();
        connect_ok();
        SignalScreen screen;
        screen.sig = c.sig;
        screen.input_fails = c.input_fails;
        // An order list that reaches the channel while the loop waits, just before the signal.
        screen.during_wait = [&] { events_.send(ev::Orders{"A1", {make_order("5", "AAPL", "t1")}}); };
        Status ran = run_tui(app_, screen);
        EXPECT_EQ(ran.has_value(), c.sig != 0);
        EXPECT_EQ(quit_signal(), c.sig);
        EXPECT_EQ(screen.polls, 1);  // no second wait: the next pass ended it
        EXPECT_EQ(screen.draws, 1);
        EXPECT_EQ(handle_->disconnects, 1);
        // The waiting list is taken in before the log is told to finish, also when the
        // terminal failed: the rows are written out before the process ends.
        EXPECT_EQ(log_->calls, (std::vector<std::string>{"A1: 5", "shutdown"}));
        EXPECT_EQ(app_.screen.status_line, "Disconnected");
    }
}

// A signal that arrives while an order call blocks the loop: the platform's order list comes over
// the stream only after the call's answer, and the quit waits for it, so that the order log gets
// the placed order; the exit is the signal's all the same.
TEST_F(LoopTest, ASignalDuringAnOrderCallStillLogsTheOrderThatFollowsTheAnswer) {
    QuitSignalsInstalled installed;
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::testing::Message() << "signal " << sig);
        clear_quit_signal();
        log_->calls.clear();
        connect_ok();
        send_aapl_held_and_quoted(std::nullopt, 10.0);
        app_.config.hotkeys = {{"Shift+!", "limit_buy", std::nullopt, std::nullopt}};
        std::thread platform;
        handle_->during_place = [&, sig] {
            ::raise(sig);
            // The push leaves the platform after its answer.
            platform = std::thread([this] {
                std::this_thread::sleep_for(100ms);
                events_.send(ev::Orders{"A1", {make_order("1000", "AAPL", "t1")}});
            });
        };
        ScriptScreen screen;
        screen.script = {TermEvent::of(ch(U'j')), TermEvent::of(ch(U'!', MOD_SHIFT))};
        EXPECT_TRUE(run_tui(app_, screen));
        platform.join();
        EXPECT_EQ(quit_signal(), sig);
        ASSERT_EQ(handle_->placed.size(), 1u);
        EXPECT_EQ(screen.timeouts.size(), 2u);  // no key after the order call was read
        EXPECT_EQ(log_->calls, (std::vector<std::string>{"A1: 1000", "shutdown"}));
        EXPECT_EQ(handle_->disconnects, 1);
    }
}

// A reply or an error of megabytes reaches the status line and the order form cut to a few
// hundred characters, at a character boundary.
TEST_F(LoopTest, AHugeReplyIsShownCut) {
    connect_ok();
    send_aapl_held_and_quoted(std::nullopt, 10.0);
    update_before_draw(app_);
    app_.config.hotkeys = {{"Z", "limit_buy", std::nullopt, std::nullopt}};
    std::string page = "<!DOCTYPE html>";
    while (page.size() < (4u << 20)) page += "é";  // two bytes a character: a cut could split one
    handle_->place_reply = page;
    handle_event(app_, TermEvent::of(ch(U'j')));
    update_before_draw(app_);
    handle_event(app_, TermEvent::of(ch(U'Z')));
    const std::string head = "Buy AAPL ×1 @ 10.00 → <!DOCTYPE html>";
    ASSERT_EQ(app_.screen.status_line.rfind(head, 0), 0u) << app_.screen.status_line.substr(0, 80);
    EXPECT_EQ(utf8_char_count(app_.screen.status_line), 501u);
    EXPECT_EQ(app_.screen.status_line.substr(app_.screen.status_line.size() - 3), "…");
    EXPECT_TRUE(is_valid_utf8(app_.screen.status_line));

    handle_->place_reply = fail(Error::http(std::string(1 << 20, 'e')));
    handle_event(app_, TermEvent::of(ch(U'b')));
    ASSERT_EQ(app_.screen.mode, Mode::OrderEntry);
    handle_event(app_, TermEvent::of(ch(U'1')));
    handle_event(app_, TermEvent::of(KeyEvent{KeyCode::Enter, 0, MOD_NONE, 0}));
    EXPECT_EQ(app_.screen.order_entry.status.rfind("Error: HTTP error: eee", 0), 0u);
    EXPECT_EQ(utf8_char_count(app_.screen.order_entry.status), 501u);
    // A short text stays whole.
    handle_->place_reply = std::string("{\"orderId\":1}");
    handle_event(app_, TermEvent::of(KeyEvent{KeyCode::Enter, 0, MOD_NONE, 0}));
    EXPECT_EQ(app_.screen.order_entry.status, "Sent: {\"orderId\":1}");
}

// A connect after a session whose stream did not start (which leaves no handle, so `c` works
// without `d`) starts from its own snapshot: the order table shows what the new session says, and
// the order log of the session before is ended as a disconnect ends it.
TEST_F(LoopTest, EveryConnectStartsWithAnEmptyOrderTableAndEndsThePreviousLog) {
    AppState first, second;
    first.orders = {make_order("7", "NVDA", "t1", "FILLED")};
    first.orders.mut()[0].version = 5;
    second.orders = {make_order("7", "NVDA", "t1", "WORKING")};
    second.orders.mut()[0].version = 1;
    auto first_log = std::make_shared<RecordingLog>();
    app_.services.start_order_log = [&]() -> std::expected<std::shared_ptr<OrderLog>, std::string> {
        return first_log;
    };
    app_.services.connect = [first](const Config&) -> ConnectResult {
        return BrokerSession{first, std::make_shared<FakeHandle>(),
                             std::make_unique<FakeStreamer>(Error::websocket("closed"))};
    };
    start_connect(app_);
    ASSERT_TRUE(pump([&] { return !app_.session.connecting; }));
    ASSERT_EQ(app_.screen.status_line, "Stream failed: WebSocket error: closed");
    ASSERT_EQ(app_.session_orders.find("7")->status, "FILLED");

    app_.services.start_order_log = [this]() -> std::expected<std::shared_ptr<OrderLog>, std::string> { return log_; };
    connect_ok(second);
    EXPECT_EQ(app_.app_state.orders[0].status, "WORKING");
    ASSERT_EQ(app_.session_orders.size(), 1u);
    EXPECT_EQ(app_.session_orders.find("7")->status, "WORKING");
    EXPECT_EQ(first_log->calls, (std::vector<std::string>{": 7", "shutdown"}));
    EXPECT_EQ(app_.journal.order_logger, log_);
    EXPECT_EQ(log_->calls, std::vector<std::string>{": 7"});
}

// A stale update does not undo a newer one: an update that arrives after a later version of the
// same order leaves the table as the later version left it, and `x` still cancels the order. The
// order log writes every order of each event all the same.
TEST_F(LoopTest, AStaleUpdateLeavesTheNewerOrderInTheTable) {
    AppState snap;
    snap.accounts = {testing::make_account("A1", true)};
    snap.current_account = snap.accounts[0];
    connect_ok(snap);
    auto order = [](std::string id, std::optional<int64_t> version, std::string status) {
        Order o = make_order(std::move(id), "NVDA", "2026-01-01T10:00:00Z", std::move(status));
        o.version = version;
        return o;
    };
    const struct Step {
        const char* what;
        Order pushed;
        std::string shown;  // the status the session list keeps for the order
    } steps[] = {
        {"version 3", order("901", 3, "WORKING"), "WORKING"},
        {"a stale version 2", order("901", 2, "CANCELED"), "WORKING"},
        {"the same version again, changed", order("901", 3, "PENDING_CANCEL"), "PENDING_CANCEL"},
        {"a newer version", order("901", 4, "FILLED"), "FILLED"},
        {"no version", order("901", std::nullopt, "REJECTED"), "REJECTED"},
        {"a version after none", order("901", 1, "WORKING"), "WORKING"},
        {"another order, version 1", order("902", 1, "FILLED"), "FILLED"},
        {"its version 2", order("902", 2, "WORKING"), "WORKING"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        events_.send(ev::Orders{"A1", {step.pushed}});
        update_before_draw(app_);
        ASSERT_NE(app_.session_orders.find(*step.pushed.order_id), nullptr);
        EXPECT_EQ(app_.session_orders.find(*step.pushed.order_id)->status, step.shown);
        EXPECT_EQ(log_->calls.back(), "A1: " + *step.pushed.order_id);
    }
    EXPECT_EQ(log_->calls.size(), std::size(steps));

    // The same through the stream thread's reading of a DXtrade list, where a resent list's
    // unchanged orders are not looked at again.
    dxtrade::KnownOrders known;
    auto push = [&](const std::string& body) {
        const std::string frame = R"({"type":"ORDERS","accountId":"A1","body":)" + body + "}";
        for (auto& m : dxtrade::parse_atmosphere_frame(frame, &known).messages)
            for (auto& e : dxtrade::into_broker_events(std::move(m))) events_.send(std::move(e));
        update_before_draw(app_);
    };
    push(R"([{"orderId":"903","version":3,"status":"WORKING"},{"orderId":"904","version":1,"status":"WORKING"}])");
    push(R"([{"orderId":"903","version":2,"status":"CANCELED"},{"orderId":"904","version":1,"status":"WORKING"}])");
    EXPECT_EQ(app_.session_orders.find("903")->status, "WORKING");
    push(R"([{"orderId":"903","version":2,"status":"CANCELED"},{"orderId":"904","version":2,"status":"FILLED"}])");
    EXPECT_EQ(app_.session_orders.find("903")->status, "WORKING");
    EXPECT_EQ(app_.session_orders.find("904")->status, "FILLED");
    EXPECT_EQ(log_->calls.back(), "A1: 903 904");
    EXPECT_EQ(log_->calls.size(), std::size(steps) + 3);

    // `x` on the order still cancels it.
    app_.screen.main_view.orders_focused = true;
    const auto& rows = app_.session_orders.sorted_indices();
    for (size_t row = 0; row < rows.size(); ++row)
        if (app_.session_orders.entries()[rows[row]].first == "903") app_.screen.main_view.orders_state.select(row);
    handle_event(app_, TermEvent::of(ch(U'x')));
    ASSERT_EQ(handle_->cancels.size(), 1u);
    EXPECT_EQ(handle_->cancels[0].second, "903");
    EXPECT_EQ(app_.screen.status_line, "Cancelling 903");
}

// The order log as the equivalence test reads it: every list it is given, whole.
struct ListLog : OrderLog {
    std::vector<std::pair<std::string, std::vector<Order>>> lists;
    void log_orders(const std::string& account, const std::vector<Order>& orders) override {
        lists.emplace_back(account, orders);
    }
    void shutdown_and_wait(int64_t) override {}
};

// Two records take in the same DXtrade pushes: one as the program does (the stream thread's
// memory of each account's last list, the session list merged by the changes alone), the other
// with every order decoded and merged. Random lists with changes, removals, reorders, one id
// twice and stale versions, other accounts' lists, single-order lists without word of what
// changed, rejections, account switches and an emptied session list: the account state, the
// session list, its rows and change log and the order log's rows stay the same on every pass.
TEST(OrderListEquivalence, ChangesAloneMergeAsEveryOrderDecodedAndMerged) {
    struct Side {
        App app;
        Sender<BrokerEvent> tx;
        std::shared_ptr<ListLog> log = std::make_shared<ListLog>();
    };
    auto make_side = [] {
        auto side = std::make_unique<Side>();
        auto ch = make_channel<BrokerEvent>();
        side->tx = std::move(ch.tx);
        side->app.session.event_rx.emplace(std::move(ch.rx));
        side->app.journal.order_logger = side->log;
        side->app.app_state.accounts = {testing::make_account("A1"), testing::make_account("A2")};
        side->app.app_state.current_account = side->app.app_state.accounts[0];
        return side;
    };
    auto quick = make_side(), plain = make_side();
    dxtrade::KnownOrders known;
    std::mt19937 rng(4242);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_order = [&] {
        nlohmann::json o;
        const int id = pick(30);
        if (pick(10) != 0) o["orderId"] = pick(2) ? nlohmann::json(100 + id) : nlohmann::json(std::to_string(100 + id));
        if (id % 4 == 0) o["orderChainId"] = fmt::format("chain-{}", id);
        if (pick(5) != 0) o["version"] = pick(6);
        o["status"] = std::vector<std::string>{"WORKING", "FILLED", "CANCELED", "REJECTED"}[size_t(pick(4))];
        o["instrument"] = fmt::format("SYM{}", id % 7);
        o["quantity"] = pick(3) - 1;
        if (pick(2)) o["modifiedTime"] = 1765809000000 + pick(100000);
        if (pick(3) == 0) o["legs"] = nlohmann::json::array({{{"positionEffect", "OPENING"}, {"price", pick(9)}}});
        return o;
    };
    std::map<std::string, std::vector<nlohmann::json>> lists;
    auto both = [&](BrokerEvent quick_event, BrokerEvent plain_event) {
        quick->tx.send(std::move(quick_event));
        plain->tx.send(std::move(plain_event));
    };
    for (int pass = 0; pass < 300; ++pass) {
        const int pushes = 1 + pick(3);
        for (int k = 0; k < pushes; ++k) {
            const std::string account = pick(5) == 0 ? "A2" : "A1";
            std::vector<nlohmann::json>& list = lists[account];
            for (int e = pick(5); e > 0; --e) {
                switch (pick(6)) {
                    case 0:
                    case 1:
                        if (list.size() < 40) list.push_back(random_order());
                        break;
                    case 2:
                        if (!list.empty()) list.erase(list.begin() + pick(static_cast<int>(list.size())));
                        break;
                    case 3:
                        if (!list.empty()) {
                            auto& o = list[size_t(pick(static_cast<int>(list.size())))];
                            o["status"] = fmt::format("S{}", pick(5));
                            if (o.contains("version")) o["version"] = pick(6);
                        }
                        break;
                    case 4:
                        if (list.size() > 1) std::shuffle(list.begin(), list.end(), rng);
                        break;
                    case 5:
                        if (!list.empty()) {
                            const nlohmann::json twice = list[size_t(pick(static_cast<int>(list.size())))];
                            list.push_back(twice);
                        }
                        break;
                }
            }
            std::string body;
            for (size_t i = 0; i < list.size(); ++i) {
                if (i) body += ',';
                body += list[i].dump(pick(6) == 0 ? 1 : -1);
            }
            const std::string frame = R"({"type":"ORDERS","accountId":")" + account + R"(","body":[)" + body + "]}";
            auto read = dxtrade::parse_atmosphere_frame(frame, &known);
            auto decoded = dxtrade::parse_atmosphere_frame(frame);
            ASSERT_EQ(read.messages.size(), 1u);
            ASSERT_EQ(decoded.messages.size(), 1u);
            auto quick_events = dxtrade::into_broker_events(std::move(read.messages[0]));
            auto plain_events = dxtrade::into_broker_events(std::move(decoded.messages[0]));
            ASSERT_TRUE(std::get<ev::Orders>(quick_events.at(0)).change);
            both(std::move(quick_events.at(0)), std::move(plain_events.at(0)));
        }
        switch (pick(12)) {
            case 0: {  // one order on its own, as an Interactive Brokers update comes
                Order o = make_order(std::to_string(100 + pick(30)), "SYM1", "2026-01-01T10:00:00Z", "FILLED");
                if (pick(2)) o.version = pick(6);
                both(ev::Orders{"A1", {o}}, ev::Orders{"A1", {o}});
                break;
            }
            case 1: both(ev::OrderRejection{"", "SYM2", "no funds"}, ev::OrderRejection{"", "SYM2", "no funds"}); break;
            case 2: both(ev::AccountSwitched{"A2"}, ev::AccountSwitched{"A2"}); break;
            case 3: both(ev::AccountSwitched{"A1"}, ev::AccountSwitched{"A1"}); break;
            case 4:  // the picker's switch empties the session list
                quick->app.session_orders.clear();
                plain->app.session_orders.clear();
                break;
            default: break;
        }
        update_before_draw(quick->app);
        update_before_draw(plain->app);
        SCOPED_TRACE(fmt::format("pass {}", pass));
        ASSERT_EQ(quick->app.app_state.orders, plain->app.app_state.orders);
        ASSERT_EQ(quick->app.session_orders.entries(), plain->app.session_orders.entries());
        ASSERT_EQ(quick->app.session_orders.change_log(), plain->app.session_orders.change_log());
        ASSERT_EQ(sorted_order_indices(quick->app.session_orders), sorted_order_indices(plain->app.session_orders));
        ASSERT_EQ(quick->log->lists, plain->log->lists);
    }
    // The changes alone were merged on most passes: the memory read every list.
    EXPECT_EQ(known.accounts(), 2u);
}

TEST_F(LoopTest, OrdersReachTheSqliteLogBeforeDisconnectReturns) {
    app_.services.start_order_log = start_sqlite_order_log;
    connect_ok();
    ASSERT_TRUE(app_.journal.order_logger);
    events_.send(ev::Orders{"ACC", {make_order("1", "AAPL", "t1"), make_order("2", "MSFT", "t2")}});
    update_before_draw(app_);
    do_disconnect(app_);  // waits for the log to write what was queued

    std::filesystem::path db = dir_ / ".local" / "share" / "kelvix" / "orders.db";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT account_id, order_id FROM orders ORDER BY id", -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "/" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    EXPECT_EQ(rows, (std::vector<std::string>{"ACC/1", "ACC/2"}));
}

// The real log on a HOME whose folder for it is taken by a file: the notice reaches the status
// line, the rows it could not write wait for the exit's standard error.
TEST_F(LoopTest, OrderLogOutageIsShownAndItsLossKeptForTheExit) {
    app_.services.start_order_log = start_sqlite_order_log;
    std::filesystem::create_directories(dir_ / ".local" / "share");
    std::ofstream(dir_ / ".local" / "share" / "kelvix") << "x";
    connect_ok();
    ASSERT_TRUE(app_.journal.order_logger);
    events_.send(ev::Orders{"ACC", {make_order("1", "AAPL", "t1"), make_order("2", "MSFT", "t2")}});
    ASSERT_TRUE(pump([&] { return app_.screen.status_line != "Connected to dxtrade"; }));
    EXPECT_EQ(app_.screen.status_line,
              "Order log unavailable: Failed to create DB directory: Not a directory — retrying");
    app_.screen.status_line = "something else";
    update_before_draw(app_);
    EXPECT_EQ(app_.screen.status_line, "something else");  // told once
    EXPECT_EQ(app_.journal.order_log_loss, "");
    do_disconnect(app_);  // gives up after 5 s of the database staying unavailable
    EXPECT_EQ(app_.journal.order_log_loss,
              "Order log: 2 rows not written to " + (dir_ / ".local/share/kelvix/orders.db").string() + "\n");
    EXPECT_NE(debug_text().find("order log unavailable: Failed to create DB directory: Not a directory\n"),
              std::string::npos)
        << debug_text();
}

}  // namespace
}  // namespace kelvix::tui
