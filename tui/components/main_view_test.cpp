#include "tui/components/main_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/fake_broker.h"
#include "tui/components/test_app.h"
#include "core/process/debug_log.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using testing::make_order;
using testing::make_position;

using test_app::ch;
using test_app::key;

// A connected record whose secret store answers, with hotkeys bound as the test needs.
struct Connected : test_app::Connected {
    Connected() {
        app.services.load_credentials = [] { return Result<std::pair<std::string, std::string>>({"u", "p"}); };
    }
    void bind(std::string k, std::string action, std::optional<double> qty = std::nullopt,
              std::optional<double> offset = std::nullopt) {
        app.config.hotkeys.push_back({std::move(k), std::move(action), qty, offset});
    }
};

TEST(NormalKeys, SelectionMovesAndWraps) {
    struct Case {
        std::optional<size_t> from;
        KeyEvent k;
        size_t rows;
        std::optional<size_t> want;
    } cases[] = {
        {std::nullopt, key(KeyCode::Down), 3, 1},
        {std::nullopt, key(KeyCode::Up), 3, 2},
        {2, ch(U'j'), 3, 0},
        {0, ch(U'k'), 3, 2},
        {1, key(KeyCode::Up), 3, 0},
        {std::nullopt, key(KeyCode::Down), 1, 0},
        {std::nullopt, key(KeyCode::Down), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        App app;
        for (size_t i = 0; i < c.rows; ++i)
            app.app_state.positions.push_back(make_position(std::string("p").append(std::to_string(i)), "S", 1));
        app.screen.main_view.positions_state.selected = c.from;
        main_view::on_key(app, c.k);
        EXPECT_EQ(app.screen.main_view.positions_state.selected, c.want) << describe(c.k) << " rows " << c.rows;
    }
}

TEST(NormalKeys, TabSelectsTheNewestOrderAndKeepsThePositionSelection) {
    App app;
    app.app_state.positions = {make_position("a", "AAA", 1), make_position("b", "BBB", 1)};
    app.screen.main_view.positions_state.selected = 1;
    app.session_orders.upsert("1", make_order("1", "OLD", "2026-01-01T10:00:00Z"));
    app.session_orders.upsert("2", make_order("2", "NEW", "2026-01-01T11:00:00Z"));
    main_view::on_key(app, key(KeyCode::Tab));
    EXPECT_TRUE(app.screen.main_view.orders_focused);
    EXPECT_EQ(app.screen.main_view.orders_state.selected, 0u);
    main_view::on_key(app, key(KeyCode::Tab));
    EXPECT_FALSE(app.screen.main_view.orders_focused);
    EXPECT_EQ(app.screen.main_view.positions_state.selected, 1u);
}

TEST(NormalKeys, ConnectAndDisconnectGuards) {
    App app;
    app.session.connecting = true;
    main_view::on_key(app, ch(U'c', MOD_CONTROL));  // Ctrl+C connects, never quits
    EXPECT_EQ(app.screen.status_line, "Already connected — press d to disconnect");
    App idle;
    main_view::on_key(idle, ch(U'd'));
    EXPECT_EQ(idle.screen.status_line, "Not connected");
    EXPECT_TRUE(main_view::on_key(idle, ch(U'q')));
    EXPECT_FALSE(main_view::on_key(idle, ch(U'Q')));
    for (char32_t c : {U'a', U'r', U'x'}) {
        idle.screen.status_line.clear();
        main_view::on_key(idle, ch(c));
        EXPECT_EQ(idle.screen.status_line, "Not connected");
    }
    main_view::on_key(idle, ch(U'b'));
    EXPECT_EQ(idle.screen.status_line, "Not connected — press c to connect");
}

TEST(NormalKeys, EscOpensAFreshEditorFromTheConfiguration) {
    Connected c;
    c.app.config.broker.base_url = "https://saved";
    c.app.screen.config_editor.url = "half-typed";
    main_view::on_key(c.app, key(KeyCode::Esc));
    EXPECT_EQ(c.app.screen.mode, Mode::ConfigEditor);
    EXPECT_EQ(c.app.screen.config_editor.url, "https://saved");
    EXPECT_EQ(c.app.screen.config_editor.username, "u");  // read from the store again
}

TEST(NormalKeys, AccountPickerStartsOnTheCurrentAccount) {
    Connected c;
    main_view::on_key(c.app, ch(U'a'));
    EXPECT_EQ(c.app.screen.status_line, "No accounts available");
    c.app.app_state.accounts = {testing::make_account("A1"), testing::make_account("A2")};
    c.app.app_state.current_account = testing::make_account("A2");
    main_view::on_key(c.app, ch(U'a'));
    EXPECT_EQ(c.app.screen.mode, Mode::AccountSwitch);
    EXPECT_EQ(c.app.screen.account_picker.selected, 1u);
}

TEST(NormalKeys, CancelSelectedOrder) {
    struct Case {
        std::vector<Order> orders;
        std::optional<size_t> sel;
        Result<std::string> reply;
        const char* want;
    } cases[] = {
        {{}, std::nullopt, std::string("ok"), "No order selected — use ↑↓ to select"},
        {{make_order("7", "X", "t", "FILLED")}, std::nullopt, std::string("ok"), "Order already FILLED"},
        {{make_order("7", "X", "t", "Filled")}, std::nullopt, std::string("ok"), "Cancelling 7"},
        {{make_order("7", "X", "t")}, 0, fail(Error::http("gone")), "Cancel error: HTTP error: gone"},
    };
    for (auto& c : cases) {
        Connected t;
        t.app.screen.main_view.orders_focused = true;
        for (auto& o : c.orders) t.app.session_orders.upsert(*o.order_id, o);
        t.app.screen.main_view.orders_state.selected = c.sel;
        t.h->cancel_reply = c.reply;
        main_view::on_key(t.app, ch(U'x'));
        EXPECT_EQ(t.app.screen.status_line, c.want);
    }
}

TEST(NormalKeys, CancelWithoutSelectionTakesTheNewestOrderByChainId) {
    Connected t;
    t.app.screen.main_view.orders_focused = true;
    t.app.app_state.current_account = testing::make_account("ACC");
    Order old = make_order("1", "OLD", "2026-01-01T10:00:00Z");
    Order fresh = make_order("2", "NEW", "2026-01-01T11:00:00Z");
    fresh.order_chain_id = "chain-2";
    t.app.session_orders.upsert("1", old);
    t.app.session_orders.upsert("chain-2", fresh);
    main_view::on_key(t.app, ch(U'x'));
    ASSERT_EQ(t.h->cancels.size(), 1u);
    EXPECT_EQ(t.h->cancels[0], std::make_pair(std::string("ACC"), std::string("chain-2")));
    EXPECT_EQ(t.app.screen.status_line, "Cancelling chain-2");
    EXPECT_TRUE(t.app.screen.discard_input);
}

TEST(NormalKeys, CloseSelectedPosition) {
    Connected t;
    main_view::on_key(t.app, ch(U'x'));
    EXPECT_EQ(t.app.screen.status_line, "No position selected — use ↑↓ to select");
    Position keyed;
    keyed.position_key = PositionKey{"55", "PC-1"};
    t.app.app_state.positions = {keyed, Position{}};
    main_view::on_key(t.app, ch(U'x'));
    ASSERT_EQ(t.h->closes.size(), 1u);
    EXPECT_EQ(t.h->closes[0], std::make_pair(std::string("PC-1"), std::string("PC-1")));
    EXPECT_EQ(t.app.screen.status_line, "Closing PC-1");
    t.app.screen.main_view.positions_state.selected = 1;
    main_view::on_key(t.app, ch(U'x'));
    EXPECT_EQ(t.app.screen.status_line, "No symbol for position");
    t.app.screen.main_view.positions_state.selected = 0;
    t.h->close_reply = fail(Error::http("nope"));
    main_view::on_key(t.app, ch(U'x'));
    EXPECT_EQ(t.app.screen.status_line, "Close error: HTTP error: nope");
}

TEST(NormalKeys, RefreshOnABackEndThatFetchesAppliesBothLists) {
    Connected t;
    t.h->fetches = true;
    t.h->positions_reply = std::vector<Position>{make_position("p1", "AAPL", 5)};
    t.h->orders_reply = std::vector<Order>{make_order("9", "AAPL", "2026-01-01T10:00:00Z")};
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refreshed");
    EXPECT_TRUE(t.app.screen.discard_input);  // keys typed during the calls aimed at the lists before
    EXPECT_EQ(t.app.app_state.positions.size(), 1u);
    EXPECT_NE(t.app.session_orders.find("9"), nullptr);
    EXPECT_EQ(t.h->history.size(), 1u);

    t.h->orders_reply = fail(Error::io("reset"));
    t.h->positions_reply = std::vector<Position>{};
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refresh error: IO error: reset");
    EXPECT_TRUE(t.app.app_state.positions.empty());  // the positions stay applied
}

TEST(NormalKeys, RefreshOnABackEndWithoutFetchesKeepsTheLists) {
    Connected t;
    t.app.app_state.positions = {make_position("p1", "AAPL", 5)};
    t.app.app_state.orders = {make_order("9", "AAPL", "t")};
    t.h->history_reply = fail(Error::http("later"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refreshed");
    EXPECT_TRUE(t.app.screen.discard_input);  // the history request blocked the screen too
    EXPECT_EQ(t.h->position_fetches + t.h->order_fetches, 0);
    EXPECT_EQ(t.app.app_state.positions.size(), 1u);
    EXPECT_EQ(t.app.app_state.orders.size(), 1u);
    EXPECT_EQ(t.h->history.size(), 1u);
}

// Records what the refresh hands to the order log, and what the account state held at that moment.
struct WatchingLog : OrderLog {
    const App* app = nullptr;
    std::vector<std::pair<std::string, size_t>> calls;  // (account, orders given)
    std::vector<size_t> state_orders_then, state_positions_then;
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        calls.emplace_back(account_id, orders.size());
        state_orders_then.push_back(app->app_state.orders.size());
        state_positions_then.push_back(app->app_state.positions.size());
    }
    void shutdown_and_wait(int64_t) override {}
};

TEST(NormalKeys, RefreshLogsTheOrdersBeforeApplyingThem) {
    Connected t;
    auto log = std::make_shared<WatchingLog>();
    log->app = &t.app;
    t.app.journal.order_logger = log;
    t.app.app_state.accounts = {testing::make_account("ACC")};
    t.app.app_state.current_account = testing::make_account("ACC");
    t.h->fetches = true;
    t.h->positions_reply = std::vector<Position>{make_position("p1", "AAPL", 5), make_position("p2", "MSFT", 1)};
    t.h->orders_reply = std::vector<Order>{make_order("9", "AAPL", "t1"), make_order("8", "MSFT", "t2")};
    main_view::on_key(t.app, ch(U'r'));
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0], std::make_pair(std::string("ACC"), size_t{2}));
    EXPECT_EQ(log->state_positions_then[0], 2u);  // positions already applied
    EXPECT_EQ(log->state_orders_then[0], 0u);     // orders not yet
    EXPECT_EQ(t.app.app_state.orders.size(), 2u);
    EXPECT_EQ(t.app.session_orders.size(), 2u);
    EXPECT_EQ(t.h->history.size(), 1u);

    t.h->positions_reply = fail(Error::io("down"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refresh error: IO error: down");
    EXPECT_EQ(t.h->order_fetches, 1);  // stops before the orders and the history
    EXPECT_EQ(t.h->history.size(), 1u);
    EXPECT_EQ(log->calls.size(), 1u);
}

TEST(Hotkeys, NothingWhileDisconnectedAndNoSymbolMessage) {
    App app;
    app.config.hotkeys = {{"Shift+B", "anything", std::nullopt, std::nullopt}};
    main_view::on_key(app, ch(U'B', MOD_SHIFT));
    EXPECT_EQ(app.screen.status_line, "");
    Connected t;
    t.app.config.hotkeys = app.config.hotkeys;
    main_view::on_key(t.app, ch(U'B', MOD_SHIFT));
    EXPECT_EQ(t.app.screen.status_line, "No active symbol — navigate to a position or order first");
    t.app.screen.active_symbol = "AAPL";
    main_view::on_key(t.app, ch(U'B', MOD_SHIFT));
    EXPECT_EQ(t.app.screen.status_line, "Unknown hotkey action: anything");
}

TEST(Hotkeys, LimitOrdersPriceOffTheQuote) {
    struct Case {
        const char* action;
        std::optional<double> qty, offset, bid, ask, last;
        Result<std::string> reply;
        const char* want;
        double price, sent_qty;
    } cases[] = {
        {"limit_buy", std::nullopt, std::nullopt, 9.9, 10.0, 9.95, std::string("id-1"), "Buy AAPL ×1 @ 10.00 → id-1",
         10.0, 1},
        {"limit_sell", 2.7, 0.05, 10.05, 10.2, 1, std::string("r"), "Sell AAPL ×2 @ 10.10 → r", 10.1, 2.7},
        {"limit_sell", 1, 0.05, std::nullopt, 11, 12.0, std::string("r"), "Sell AAPL ×1 @ 12.05 → r", 12.05, 1},
        {"limit_buy", 3, std::nullopt, 1, std::nullopt, 0.123456, fail(Error::http("bad")),
         "Buy error: HTTP error: bad", 0.1235, 3},
    };
    for (auto& c : cases) {
        Connected t;
        t.bind("Shift+B", c.action, c.qty, c.offset);
        t.app.screen.active_symbol = "AAPL";
        t.quote("AAPL", c.bid, c.ask, c.last);
        t.h->place_reply = c.reply;
        main_view::on_key(t.app, ch(U'B', MOD_SHIFT));
        EXPECT_EQ(t.app.screen.status_line, c.want);
        ASSERT_EQ(t.h->placed.size(), 1u);
        const auto& p = t.h->placed[0];
        EXPECT_EQ(p.side, std::string(c.action) == "limit_buy" ? "BUY" : "SELL");
        EXPECT_EQ(p.order_type, "LIMIT");
        EXPECT_EQ(p.tif, "DAY");
        EXPECT_EQ(p.limit_price, c.price);  // exact: the rounded decimal, not a binary sum
        EXPECT_EQ(p.quantity, c.sent_qty);
        EXPECT_EQ(p.position_effect, std::nullopt);
        EXPECT_TRUE(t.app.screen.discard_input);
    }
}

TEST(Hotkeys, QuotePricedHotkeysRefuseAfterTheStreamEnded) {
    struct Case {
        const char* action;
        const char* want;
        bool sends_close;
    } cases[] = {
        {"limit_buy", "Quotes stopped with the stream — press d, then c to reconnect", false},
        {"limit_sell", "Quotes stopped with the stream — press d, then c to reconnect", false},
        {"close_half", "Quotes stopped with the stream — press d, then c to reconnect", false},
        {"close_position", "Closing AAPL", true},  // takes no price: unchanged
    };
    for (auto& c : cases) {
        Connected t;
        t.bind("Z", c.action, 1.0);
        t.app.screen.active_symbol = "AAPL";
        t.quote("AAPL", 10, 11, 10.5);
        t.app.app_state.positions = {make_position("u1", "AAPL", 4)};
        t.app.session.stream_ended = true;
        main_view::on_key(t.app, ch(U'Z'));
        EXPECT_EQ(t.app.screen.status_line, c.want) << c.action;
        EXPECT_TRUE(t.h->placed.empty()) << c.action;
        EXPECT_EQ(t.h->closes.size(), c.sends_close ? 1u : 0u) << c.action;
    }
}

TEST(Hotkeys, PriceFollowsTheInstrumentTick) {
    Connected t;
    Instrument ins;
    ins.symbol = "ES";
    ins.price_increment = 0.25;
    t.app.app_state.instruments = {ins};
    EXPECT_EQ(round_hotkey_price(t.app, "ES", 4500.1 + 0.2), 4500.25);
    EXPECT_EQ(round_hotkey_price(t.app, "XX", 10.05 + 0.05), 10.1);
    EXPECT_EQ(round_hotkey_price(t.app, "XX", 0.12345 + 0.00001), 0.1235);
}

TEST(Hotkeys, RefusesBadQuantitiesAndMissingQuotes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> qty;
        bool quote;
        const char* want;
    } cases[] = {
        {0.0, true, "Invalid hotkey quantity: 0"},   {-5.0, true, "Invalid hotkey quantity: -5"},
        {nan, true, "Invalid hotkey quantity: NaN"}, {inf, true, "Invalid hotkey quantity: inf"},
        {1.0, false, "No quote for AAPL — press r"},
    };
    for (auto& c : cases) {
        Connected t;
        t.bind("Z", "limit_buy", c.qty);
        t.app.screen.active_symbol = "AAPL";
        if (c.quote) t.quote("AAPL", 1, 2, 3);
        main_view::on_key(t.app, ch(U'Z'));
        EXPECT_EQ(t.app.screen.status_line, c.want);
        EXPECT_TRUE(t.h->placed.empty());
    }
}

TEST(Hotkeys, RefusesAnOffsetThatIsNoNumber) {
    for (double offset : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        Connected t;
        t.bind("Z", "limit_sell", 1.0, offset);
        t.app.screen.active_symbol = "AAPL";
        t.quote("AAPL", 10, 11, 10.5);
        main_view::on_key(t.app, ch(U'Z'));
        std::string want = std::string("Invalid hotkey price offset: ") + (std::isnan(offset) ? "NaN" : "-inf");
        EXPECT_EQ(t.app.screen.status_line, want);
        EXPECT_TRUE(t.h->placed.empty());
    }
}

TEST(Hotkeys, FirstMatchingBindingInFileOrderWins) {
    Connected t;
    t.bind("Z", "close_position");
    t.bind("Shift+Z", "limit_buy");
    t.app.screen.active_symbol = "AAPL";
    t.app.app_state.positions = {make_position("u1", "AAPL", 5)};
    main_view::on_key(t.app, ch(U'Z', MOD_SHIFT));  // "Z" does not match a press with SHIFT: the second binding does
    EXPECT_EQ(t.app.screen.status_line, "No quote for AAPL — press r");
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Closing AAPL");
    ASSERT_EQ(t.h->closes.size(), 1u);
    EXPECT_EQ(t.h->closes[0].first, "u1");
}

TEST(Hotkeys, CloseHalfReducesThePositionAndNeverOpensOne) {
    struct Case {
        std::optional<double> qty;
        const char* want;
        const char* side;
        double sent;
    } cases[] = {
        {-3.0, "Close ½ AAPL ×1 @ 10.20 → OK", "BUY", 1.5},
        {10.0, "Close ½ AAPL ×5 @ 10.10 → OK", "SELL", 5},
        {1.5, "Close ½ AAPL ×1 @ 10.10 → OK", "SELL", 1},
        {0.6, "Close ½ AAPL ×0 @ 10.10 → OK", "SELL", 0.6},  // never more than is held
        {0.0, "No open position in AAPL", nullptr, 0},
        {std::nullopt, "No open position in AAPL", nullptr, 0},
    };
    for (auto& c : cases) {
        Connected t;
        t.bind("H", "close_half");
        t.app.screen.active_symbol = "AAPL";
        t.quote("AAPL", 10.1, 10.2, 10.15);
        Position p = make_position("u", "AAPL", 0);
        p.quantity = c.qty;
        t.app.app_state.positions = {p};
        main_view::on_key(t.app, ch(U'H'));
        EXPECT_EQ(t.app.screen.status_line, c.want);
        if (!c.side) {
            EXPECT_TRUE(t.h->placed.empty());
            continue;
        }
        ASSERT_EQ(t.h->placed.size(), 1u);
        EXPECT_EQ(t.h->placed[0].side, c.side);
        EXPECT_EQ(t.h->placed[0].quantity, c.sent);
        EXPECT_EQ(t.h->placed[0].position_effect, "CLOSING");
    }
    Connected none;
    none.bind("H", "close_half");
    none.app.screen.active_symbol = "MSFT";
    main_view::on_key(none.app, ch(U'H'));
    EXPECT_EQ(none.app.screen.status_line, "No open position in MSFT");
}

TEST(Hotkeys, PlainDecimalAndWholeNumbers) {
    EXPECT_EQ(plain_decimal(1.0), "1");
    EXPECT_EQ(plain_decimal(1.5), "1.5");
    EXPECT_EQ(plain_decimal(0.1), "0.1");
    EXPECT_EQ(plain_decimal(1e20), "100000000000000000000");
    EXPECT_EQ(whole_number(2.7), 2);
    EXPECT_EQ(whole_number(-2.7), -2);
    EXPECT_EQ(whole_number(std::nan("")), std::nullopt);
    EXPECT_EQ(whole_number(1e300), std::nullopt);  // never the nearest end: that is another number
    EXPECT_EQ(whole_number(-1e300), std::nullopt);
}

TEST(NormalKeys, KeysOutsideTheMapReachTheHotkeysAndMapKeysNeverDo) {
    // Every press below has a binding; only those the key map does not use may fire it.
    struct Case {
        const char* binding;
        KeyEvent press;
        bool fires;
    } cases[] = {
        {"Enter", key(KeyCode::Enter), true},
        {"Backspace", key(KeyCode::Backspace), true},
        {"Left", key(KeyCode::Left), true},
        {"Right", key(KeyCode::Right), true},
        {"Space", ch(U' '), true},
        {"Shift+Q", ch(U'Q', MOD_SHIFT), true},
        {"7", ch(U'7'), true},
        {"Ctrl+c", ch(U'c', MOD_CONTROL), false},  // connects instead
        {"Alt+x", ch(U'x', MOD_ALT), false},
        {"Shift+Tab", key(KeyCode::Tab, MOD_SHIFT), false},
        {"Ctrl+Up", key(KeyCode::Up, MOD_CONTROL), false},
        {"Esc", key(KeyCode::Esc), false},
        {"Ctrl+k", ch(U'k', MOD_CONTROL), false},
        {"Alt+r", ch(U'r', MOD_ALT), false},
    };
    for (const auto& c : cases) {
        Connected t;
        t.bind(c.binding, "probe");
        t.app.screen.active_symbol = "AAPL";
        main_view::on_key(t.app, c.press);
        EXPECT_EQ(t.app.screen.status_line == "Unknown hotkey action: probe", c.fires)
            << c.binding << ": " << t.app.screen.status_line;
    }
    // BackTab, which terminals send for Shift+Tab, is no key-map key; no chord names it.
    Connected t;
    t.bind("Tab", "probe");
    t.bind("Shift+Tab", "probe");
    t.app.screen.active_symbol = "AAPL";
    main_view::on_key(t.app, key(KeyCode::BackTab, MOD_SHIFT));
    EXPECT_EQ(t.app.screen.status_line, "");
    EXPECT_FALSE(t.app.screen.main_view.orders_focused);
}

TEST(Hotkeys, LimitPriceTakesTheSidesFigureElseLast) {
    struct Case {
        const char* symbol;
        bool buy;
        std::optional<double> offset;
        std::optional<double> want;
    } cases[] = {
        {"AAPL", true, std::nullopt, 10.5},             // ask
        {"AAPL", false, -0.5, 9.5},                     // bid, and the offset also moves a sell
        {"LAST", true, 0.25, 7.25},                     // no ask: last
        {"LAST", false, std::nullopt, 7.0},             // no bid: last
        {"BIDONLY", true, std::nullopt, std::nullopt},  // a bid never prices a buy
        {"ASKONLY", false, std::nullopt, std::nullopt},
        {"aapl", true, std::nullopt, std::nullopt},  // exact text
        {"NONE", true, std::nullopt, std::nullopt},
    };
    Connected t;
    t.quote("AAPL", 10.0, 10.5, 10.2);
    t.quote("LAST", std::nullopt, std::nullopt, 7.0);
    t.quote("BIDONLY", 3.0, std::nullopt, std::nullopt);
    t.quote("ASKONLY", std::nullopt, 4.0, std::nullopt);
    for (const auto& c : cases) {
        EXPECT_EQ(get_limit_price(t.app, c.symbol, c.buy, c.offset), c.want) << c.symbol << (c.buy ? " buy" : " sell");
    }
}

// The process-wide debug log on a file of this test's own; parked on /dev/null afterwards.
class DebugLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("kelvix-keys-debug-" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(path_);
        init_debug_log(path_.string());
    }
    void TearDown() override {
        init_debug_log("/dev/null");
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path path_;
};

TEST_F(DebugLogFile, HotkeysAndRefreshWriteTheirLines) {
    Connected t;
    t.bind("B", "limit_buy", 2.5);
    t.bind("S", "limit_sell", 1.0, 0.05);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.app.screen.active_symbol = "AAPL";
    t.quote("AAPL", 10.05, 10.2, 10.1);
    Position p = make_position("u", "AAPL", -3);
    t.app.app_state.positions = {p};
    for (char32_t c : {U'B', U'S', U'H', U'X'}) main_view::on_key(t.app, ch(c));
    t.h->history_reply = fail(Error::http("busy"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(text(),
              "hotkey limit_buy AAPL x2.5 @ 10.20\n"
              "hotkey limit_sell AAPL x1 @ 10.10\n"
              "hotkey close_half AAPL x1.5 @ 10.20\n"
              "hotkey close_position AAPL\n"
              "request_order_history failed: HTTP error: busy\n");
    EXPECT_EQ(t.app.screen.status_line, "Refreshed");
}

TEST(Hotkeys, ClosePositionUsesTheUidElseThePositionCode) {
    Position by_uid = make_position("u-1", "AAPL", 5);
    Position by_code;
    by_code.symbol = "AAPL";
    by_code.position_key = PositionKey{"55", "PC-9"};
    Position bare;
    bare.symbol = "AAPL";
    struct Case {
        Position p;
        Result<std::string> reply;
        const char* code;
        const char* want;
    } cases[] = {
        {by_uid, std::string("ok"), "u-1", "Closing AAPL"},
        {by_code, std::string("ok"), "PC-9", "Closing AAPL"},
        {bare, fail(Error::http("flat")), "", "Close error: HTTP error: flat"},
    };
    for (auto& c : cases) {
        Connected t;
        t.bind("X", "close_position");
        t.app.screen.active_symbol = "AAPL";
        t.app.app_state.positions = {make_position("other", "MSFT", 1), c.p};
        t.h->close_reply = c.reply;
        main_view::on_key(t.app, ch(U'X', MOD_SHIFT));
        EXPECT_EQ(t.app.screen.status_line, c.want);
        ASSERT_EQ(t.h->closes.size(), 1u);
        EXPECT_EQ(t.h->closes[0], std::make_pair(std::string(c.code), std::string("AAPL")));
        EXPECT_TRUE(t.app.screen.discard_input);
    }
}

TEST(Hotkeys, AQuoteFigureThatIsNoPriceSendsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* action;
        std::optional<double> bid, ask, last, offset;
        const char* want;
        std::optional<double> sent;  // the limit price of the order sent, or none sent
    } cases[] = {
        {"limit_buy", 0, 0, std::nullopt, std::nullopt, "No quote for AAPL — press r", std::nullopt},
        {"limit_sell", 0, 0, std::nullopt, 0.05, "No quote for AAPL — press r", std::nullopt},
        {"limit_sell", -5, -4, std::nullopt, 0.05, "No quote for AAPL — press r", std::nullopt},
        {"limit_buy", 10, 1.7e308, std::nullopt, std::nullopt, "No quote for AAPL — press r", std::nullopt},
        {"limit_buy", nan, nan, 187.4, std::nullopt, "Buy AAPL ×1 @ 187.40 → OK", 187.4},  // falls to last
        {"limit_sell", 187.41, 187.43, 187.42, -1000.0, "Price -812.59 for AAPL is out of range — check price_offset",
         std::nullopt},
        {"limit_buy", 187.41, 187.43, 187.42, 1e9, "Price 1000000187.43 for AAPL is out of range — check price_offset",
         std::nullopt},
        {"close_half", 0, 0, std::nullopt, std::nullopt, "No quote for AAPL — press r", std::nullopt},
        {"close_half", 0, 0, 50.0, std::nullopt, "Close ½ AAPL ×2 @ 50.00 → OK", 50.0},
    };
    for (const auto& c : cases) {
        Connected t;
        t.bind("Z", c.action, 1.0, c.offset);
        t.app.screen.active_symbol = "AAPL";
        t.app.app_state.positions = {make_position("u1", "AAPL", 4)};
        t.quote("AAPL", c.bid, c.ask, c.last);
        main_view::on_key(t.app, ch(U'Z'));
        EXPECT_EQ(t.app.screen.status_line, c.want) << c.action;
        ASSERT_EQ(t.h->placed.size(), c.sent ? 1u : 0u) << c.action;
        if (c.sent) {
            EXPECT_EQ(t.h->placed[0].limit_price, c.sent);
        }
    }
}

TEST(NormalKeys, ALiveAccountWithoutPermissionTradesNothingButCancels) {
    Connected t;
    t.bind("Z", "limit_buy", 1.0);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.app.app_state.current_account = testing::make_account("LIVE-9", false);
    t.app.session.handle_account = "LIVE-9";
    t.app.screen.active_symbol = "AAPL";
    t.quote("AAPL", 10, 11, 10.5);
    t.app.app_state.positions = {make_position("u1", "AAPL", 5000)};
    const std::string blocked = "Blocked: LIVE-9 is a live account (enable allow_live to trade live)";
    for (char32_t k : {U'Z', U'H', U'X', U'x'}) {
        t.app.screen.status_line.clear();
        main_view::on_key(t.app, ch(k));
        EXPECT_EQ(t.app.screen.status_line, blocked) << static_cast<char>(k);
    }
    open_order_entry(t.app, Side::Buy);
    t.app.screen.order_entry.qty = "1";
    order_form::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.order_entry.status, blocked);
    EXPECT_TRUE(t.h->placed.empty());
    EXPECT_TRUE(t.h->closes.empty());

    // Cancelling only lowers the risk: it still goes.
    t.app.screen.mode = Mode::Normal;
    t.app.screen.main_view.orders_focused = true;
    t.app.session_orders.upsert("5", make_order("5", "AAPL", "t"));
    main_view::on_key(t.app, ch(U'x'));
    EXPECT_EQ(t.app.screen.status_line, "Cancelling 5");
    ASSERT_EQ(t.h->cancels.size(), 1u);

    // With the permission the same keys trade.
    t.app.config.account.allow_live = true;
    t.app.screen.main_view.orders_focused = false;
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
    EXPECT_TRUE(t.h->switches.empty());
}

TEST(NormalKeys, CancelGoesToTheAccountTheOrderCarries) {
    Connected t;
    t.app.screen.main_view.orders_focused = true;
    t.app.app_state.current_account = testing::make_account("DEMO-PAPER-2", true);
    Order theirs = make_order("900", "NVDA", "2026-01-01T11:00:00Z");
    theirs.account = "DEMO-PAPER-1";
    Order unlabelled = make_order("901", "AAPL", "2026-01-01T10:00:00Z");
    unlabelled.account = "";
    t.app.session_orders.upsert("900", theirs);
    t.app.session_orders.upsert("901", unlabelled);
    main_view::on_key(t.app, ch(U'x'));  // the newest row: 900
    t.app.screen.main_view.orders_state.selected = 1;
    main_view::on_key(t.app, ch(U'x'));
    ASSERT_EQ(t.h->cancels.size(), 2u);
    EXPECT_EQ(t.h->cancels[0], std::make_pair(std::string("DEMO-PAPER-1"), std::string("900")));
    EXPECT_EQ(t.h->cancels[1], std::make_pair(std::string("DEMO-PAPER-2"), std::string("901")));
}

TEST(NormalKeys, OrdersMoveTheHandleToTheShownAccountFirst) {
    Connected t;
    t.bind("Z", "limit_buy", 1.0);
    t.app.app_state.current_account = testing::make_account("DEMO-PAPER-2", true);
    t.app.session.handle_account = "DEMO-PAPER-1";
    t.app.screen.active_symbol = "AAPL";
    t.quote("AAPL", 10, 11, 10.5);
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
    EXPECT_EQ(t.h->follows, std::vector<std::string>{"DEMO-PAPER-2"});
    EXPECT_TRUE(t.h->switches.empty());
    EXPECT_EQ(t.app.session.handle_account, "DEMO-PAPER-2");
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.h->follows.size(), 1u);  // already there
}

// The platform named no current account after moving the session onto a live one: the handle
// still sends there, so every new order and close is refused as for that live account.
TEST(NormalKeys, NoCurrentAccountAfterAMoveTradesNothing) {
    Connected t;
    t.bind("Z", "limit_buy", 1.0);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.app.app_state.accounts = {testing::make_account("DEMO-PAPER-1", true), testing::make_account("LIVE-9", false)};
    t.app.session.handle_account = "LIVE-9";
    t.app.screen.active_symbol = "AAPL";
    t.quote("AAPL", 10, 11, 10.5);
    t.app.app_state.positions = {make_position("u1", "AAPL", 50)};
    const std::string blocked = "Blocked: LIVE-9 is a live account (enable allow_live to trade live)";
    for (char32_t k : {U'Z', U'H', U'X', U'x'}) {
        t.app.screen.status_line.clear();
        main_view::on_key(t.app, ch(k));
        EXPECT_EQ(t.app.screen.status_line, blocked) << static_cast<char>(k);
    }
    open_order_entry(t.app, Side::Buy);
    t.app.screen.order_entry.qty = "1";
    order_form::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.order_entry.status, blocked);
    EXPECT_TRUE(t.h->placed.empty());
    EXPECT_TRUE(t.h->closes.empty());

    // Allowed live trading, the same keys go, to the handle's account.
    t.app.config.account.allow_live = true;
    t.app.screen.mode = Mode::Normal;
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
    EXPECT_TRUE(t.h->follows.empty());

    // A session that never had an account (no move) keeps the rule of the account shown: none.
    Connected fresh;
    fresh.bind("Z", "limit_buy", 1.0);
    fresh.app.screen.active_symbol = "AAPL";
    fresh.quote("AAPL", 10, 11, 10.5);
    main_view::on_key(fresh.app, ch(U'Z'));
    EXPECT_EQ(fresh.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
}

// The positions selection stays on its position, not on its row: when the position leaves the
// list, nothing else is closed in its place.
TEST(NormalKeys, APositionThatLeftTheListIsClosedByNoKey) {
    Connected t;
    t.bind("X", "close_position");
    t.bind("C", "close_half");
    t.bind("Z", "limit_buy", 1.0);
    t.quote("AAPL", 10, 11, 10.5);
    t.quote("MSFT", 400, 401, 400.5);
    t.app.app_state.positions = {make_position("P-AAPL", "AAPL", 100), make_position("P-MSFT", "MSFT", 50)};
    t.app.screen.main_view.positions_state.select(1);
    t.app.screen.active_symbol = "MSFT";
    SelectionAnchor anchor = anchor_selections(t.app);
    t.app.app_state.positions = {make_position("P-AAPL", "AAPL", 100)};
    restore_selections(t.app, anchor);
    EXPECT_EQ(t.app.screen.main_view.positions_state.selected, std::nullopt);
    ASSERT_TRUE(t.app.screen.main_view.position_gone);

    const std::string gone = "Position MSFT is no longer in the list";
    for (char32_t k : {U'x', U'X', U'C'}) {
        t.app.screen.status_line.clear();
        main_view::on_key(t.app, ch(k));
        EXPECT_EQ(t.app.screen.status_line, gone) << static_cast<char>(k);
    }
    EXPECT_TRUE(t.h->closes.empty());
    EXPECT_TRUE(t.h->placed.empty());
    // Another pass with the same list keeps it so; a buy hotkey trades the symbol shown, no position.
    restore_selections(t.app, anchor_selections(t.app));
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Buy MSFT ×1 @ 401.00 → OK");

    // Moving the selection ends it: Down starts at the first row, since none was drawn selected.
    main_view::on_key(t.app, key(KeyCode::Down));
    EXPECT_EQ(t.app.screen.main_view.positions_state.selected, 0u);
    EXPECT_EQ(t.app.screen.main_view.position_gone, std::nullopt);
    main_view::on_key(t.app, ch(U'x'));
    EXPECT_EQ(t.app.screen.status_line, "Closing AAPL");
    ASSERT_EQ(t.h->closes.size(), 1u);
    EXPECT_EQ(t.h->closes[0], std::make_pair(std::string("P-AAPL"), std::string("AAPL")));
}

// On a hedging account two positions share a symbol: the one selected leaving must not let the
// close hotkey take the other, and the selection goes back onto the one selected if it returns.
TEST(NormalKeys, AGonePositionIsRememberedByItsIdentity) {
    struct Case {
        const char* what;
        KeyEvent move;
        std::optional<size_t> want;
    } moves[] = {
        {"Up", key(KeyCode::Up), 1},
        {"k", ch(U'k'), 1},
        {"j", ch(U'j'), 0},
        {"Tab there and back", key(KeyCode::Tab), std::nullopt},
    };
    for (const Case& c : moves) {
        SCOPED_TRACE(c.what);
        Connected t;
        t.bind("X", "close_position");
        Position a = make_position("M1", "MSFT", 10), b = make_position("M2", "MSFT", -10);
        t.app.app_state.positions = {a, b};
        t.app.screen.main_view.positions_state.select(0);
        t.app.screen.active_symbol = "MSFT";
        SelectionAnchor anchor = anchor_selections(t.app);
        t.app.app_state.positions = {b, make_position("A1", "AAPL", 1)};
        restore_selections(t.app, anchor);
        main_view::on_key(t.app, ch(U'X'));
        EXPECT_EQ(t.app.screen.status_line, "Position MSFT is no longer in the list");
        EXPECT_TRUE(t.h->closes.empty());
        main_view::on_key(t.app, c.move);
        EXPECT_EQ(t.app.screen.main_view.position_gone, std::nullopt);
        if (c.move.code == KeyCode::Tab) {
            main_view::on_key(t.app, c.move);
            EXPECT_EQ(t.app.screen.main_view.positions_state.selected, 0u);  // Tab's first row
        } else {
            EXPECT_EQ(t.app.screen.main_view.positions_state.selected, c.want);
        }
    }

    // Listed again before the trader moved: the selection is back on it.
    Connected t;
    Position a = make_position("M1", "MSFT", 10), b = make_position("M2", "MSFT", -10);
    t.app.app_state.positions = {a, b};
    t.app.screen.main_view.positions_state.select(0);
    SelectionAnchor anchor = anchor_selections(t.app);
    t.app.app_state.positions = {b};
    restore_selections(t.app, anchor);
    anchor = anchor_selections(t.app);
    t.app.app_state.positions = {b, a};
    restore_selections(t.app, anchor);
    EXPECT_EQ(t.app.screen.main_view.positions_state.selected, 1u);
    EXPECT_EQ(t.app.screen.main_view.position_gone, std::nullopt);

    // Without a session nothing is remembered: a disconnect empties the lists.
    t.app.screen.main_view.positions_state.select(0);
    anchor = anchor_selections(t.app);
    t.app.app_state.positions = {a};
    restore_selections(t.app, anchor);
    ASSERT_TRUE(t.app.screen.main_view.position_gone);
    t.app.session.handle.reset();
    t.app.app_state.positions.clear();
    restore_selections(t.app, anchor_selections(t.app));
    EXPECT_EQ(t.app.screen.main_view.position_gone, std::nullopt);
}

}  // namespace
}  // namespace kelvix::tui
