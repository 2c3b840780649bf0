/*
 * Tests for the main view's key handling: how selections move and wrap, focus switching, the
 * connect and disconnect guards, which popups open, cancels and closes, and the configured hotkeys
 * that price limit orders off the quote. Each test builds a fresh Idle or Connected record and
 * sets its lists, quotes, bindings and replies directly. It then sends keys through press and
 * checks the status line, the selections and the requests recorded. The selection tests call
 * anchor_selections before the position list changes and restore_selections after it, so the
 * anchor describes the old list. A fixture points the process-wide debug log at a temporary file
 * so the hotkey log lines can be checked.
 */
#include "tui/components/main_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/process/debug_log.h"
#include "tests/fake_broker.h"
#include "tui/components/order_form.h"
#include "tui/components/test_app.h"
#include "tui/components/test_context.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using testing::make_order;
using testing::make_position;

using test_app::ch;
using test_app::key;

// The main view of a connected session, with hotkeys bound as the test needs.
using Connected = test_context::MainViewRecord;

// The main view without a session.
struct Idle : test_context::MainViewRecord {
    // Overrides the connection the shared record starts with, so the keys meet the guards of a
    // view that has no session.
    Idle() { connection = Connection::Disconnected; }
};

// No selection moves as if it were on row 0, and both ends wrap. With 3 rows and nothing selected,
// Down gives 1 and Up gives 2 (0 − 1 wraps to the last row). With 1 row Down stays on 0, and with
// no rows the selection stays empty.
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
        Idle app;
        for (size_t i = 0; i < c.rows; ++i)
            app.state.positions.push_back(make_position(std::string("p").append(std::to_string(i)), "S", 1));
        app.mv.positions_state.selected = c.from;
        app.press(c.k);
        EXPECT_EQ(app.mv.positions_state.selected, c.want) << describe(c.k) << " rows " << c.rows;
    }
}

// The orders list shows the newest order first, so NEW at 11:00 is row 0, and Tab selects it when
// it focuses the orders table. The second Tab hands focus back and leaves the positions selection
// on 1.
TEST(NormalKeys, TabSelectsTheNewestOrderAndKeepsThePositionSelection) {
    Idle app;
    app.state.positions = {make_position("a", "AAA", 1), make_position("b", "BBB", 1)};
    app.mv.positions_state.selected = 1;
    app.orders.upsert("1", make_order("1", "OLD", "2026-01-01T10:00:00Z"));
    app.orders.upsert("2", make_order("2", "NEW", "2026-01-01T11:00:00Z"));
    app.press(key(KeyCode::Tab));
    EXPECT_TRUE(app.mv.orders_focused);
    EXPECT_EQ(app.mv.orders_state.selected, 0u);
    app.press(key(KeyCode::Tab));
    EXPECT_FALSE(app.mv.orders_focused);
    EXPECT_EQ(app.mv.positions_state.selected, 1u);
}

// The guards follow the connection. While Connecting or Connected, a connect key only reports, and
// d abandons a connect still under way. With no session, d and the trading keys a, r and x report
// Not connected, b gets its own hint and opens no popup, and c connects.
TEST(NormalKeys, ConnectAndDisconnectGuards) {
    Idle app;
    app.connection = Connection::Connecting;
    app.press(ch(U'c', MOD_CONTROL));  // Ctrl+C connects, never quits
    EXPECT_EQ(app.status_line, "Already connected — press d to disconnect");
    app.press(ch(U'd'));  // a connect under way is abandoned like a session
    EXPECT_EQ(app.session.disconnects, 1);
    Connected connected;
    connected.press(ch(U'c'));
    EXPECT_EQ(connected.status_line, "Already connected — press d to disconnect");
    EXPECT_EQ(connected.session.connects, 0);
    Idle idle;
    idle.press(ch(U'd'));
    EXPECT_EQ(idle.status_line, "Not connected");
    EXPECT_EQ(idle.session.disconnects, 0);
    // press returns whether the key asks to quit: lowercase q does and Q does not.
    EXPECT_TRUE(idle.press(ch(U'q')));
    EXPECT_FALSE(idle.press(ch(U'Q')));
    for (char32_t c : {U'a', U'r', U'x'}) {
        idle.status_line.clear();
        idle.press(ch(c));
        EXPECT_EQ(idle.status_line, "Not connected");
    }
    idle.press(ch(U'b'));
    EXPECT_EQ(idle.status_line, "Not connected — press c to connect");
    EXPECT_TRUE(idle.popups.forms.empty());
    EXPECT_EQ(idle.popups.pickers, 0);
    EXPECT_EQ(idle.session.refreshes, 0);
    idle.press(ch(U'c'));
    EXPECT_EQ(idle.session.connects, 1);
}

// The popups open with what the main view hands them: the side and the selected row's symbol, else
// the active one.
TEST(NormalKeys, ThePopupsOpenOnWhatTheScreenShows) {
    // The four presses trace where the form's symbol comes from. First the selected row's symbol
    // (AAPL). Then the active symbol when the selected row has none (MSFT). Then the selected
    // order's symbol once the orders table has focus (TSLA). Last, an empty symbol when there is
    // neither a selection nor an active symbol.
    Connected t;
    t.state.positions = {make_position("p", "AAPL", 1), Position{}};
    t.mv.positions_state.selected = 0;
    t.press(ch(U's'));
    t.mv.positions_state.selected = 1;  // a position without a symbol
    t.active_symbol = "MSFT";
    t.press(ch(U'b'));
    t.mv.orders_focused = true;
    t.orders.upsert("1", make_order("1", "TSLA", "2026-01-01T10:00:00Z"));
    t.mv.orders_state.selected = 0;
    t.press(ch(U'b'));
    t.active_symbol.reset();
    t.mv.orders_state.selected.reset();
    t.press(ch(U's'));
    // forms records each form opened as a side and a symbol, in the order they were opened.
    EXPECT_EQ(t.popups.forms, (std::vector<std::pair<Side, std::string>>{
                                  {Side::Sell, "AAPL"}, {Side::Buy, "MSFT"}, {Side::Buy, "TSLA"}, {Side::Sell, ""}}));
    // Esc opens the editor and a opens the picker; both are only counted.
    t.press(key(KeyCode::Esc));
    t.press(ch(U'a'));
    EXPECT_EQ(t.popups.editors, 1);
    EXPECT_EQ(t.popups.pickers, 1);
    Idle idle;
    idle.press(key(KeyCode::Esc));  // the editor opens without a session too
    EXPECT_EQ(idle.popups.editors, 1);
}

// Only the last case has an order selected, so the others show the newest order being taken in its
// place. The filled check matches the status text exactly: FILLED refuses, while Filled goes on to
// the cancel. A failed reply shows as Cancel error followed by the error's own text.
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
        t.mv.orders_focused = true;
        // Each order is stored under its own id.
        for (auto& o : c.orders) t.orders.upsert(*o.order_id, o);
        t.mv.orders_state.selected = c.sel;
        t.h->cancel_reply = c.reply;
        t.press(ch(U'x'));
        EXPECT_EQ(t.status_line, c.want);
    }
}

// The order is stored under its chain id. The cancel sends chain-2 rather than the order id 2,
// paired with the current account ACC.
TEST(NormalKeys, CancelWithoutSelectionTakesTheNewestOrderByChainId) {
    Connected t;
    t.mv.orders_focused = true;
    t.state.current_account = testing::make_account("ACC");
    Order old = make_order("1", "OLD", "2026-01-01T10:00:00Z");
    Order fresh = make_order("2", "NEW", "2026-01-01T11:00:00Z");
    fresh.order_chain_id = "chain-2";
    t.orders.upsert("1", old);
    t.orders.upsert("chain-2", fresh);
    t.press(ch(U'x'));
    ASSERT_EQ(t.h->cancels.size(), 1u);
    EXPECT_EQ(t.h->cancels[0], std::make_pair(std::string("ACC"), std::string("chain-2")));
    EXPECT_EQ(t.status_line, "Cancelling chain-2");
}

// With nothing selected, the close takes the first row. A position that carries only a position
// key closes by its code PC-1, which also fills the second field of the recorded pair and the
// status. A row built empty reports No symbol for position. A failing reply becomes Close error
// with the error text.
TEST(NormalKeys, CloseSelectedPosition) {
    Connected t;
    t.press(ch(U'x'));
    EXPECT_EQ(t.status_line, "No position selected — use ↑↓ to select");
    Position keyed;
    keyed.position_key = PositionKey{"55", "PC-1"};
    t.state.positions = {keyed, Position{}};
    t.press(ch(U'x'));
    ASSERT_EQ(t.h->closes.size(), 1u);
    EXPECT_EQ(t.h->closes[0], std::make_pair(std::string("PC-1"), std::string("PC-1")));
    EXPECT_EQ(t.status_line, "Closing PC-1");
    t.mv.positions_state.selected = 1;
    t.press(ch(U'x'));
    EXPECT_EQ(t.status_line, "No symbol for position");
    t.mv.positions_state.selected = 0;
    t.h->close_reply = fail(Error::http("nope"));
    t.press(ch(U'x'));
    EXPECT_EQ(t.status_line, "Close error: HTTP error: nope");
}

// The session refreshes the lists (tui/session_test.cpp); the selections stay on their rows.
TEST(NormalKeys, RefreshKeepsTheSelectionsOnTheirRows) {
    // on_refresh replaces the lists and returns whether any of them changed. TSLA is added above,
    // so MSFT moves from row 1 to row 2. The newer order NEW lists above OLD, so OLD moves from
    // row 0 to row 1.
    Connected t;
    t.state.positions = {make_position("p1", "AAPL", 5), make_position("p2", "MSFT", 1)};
    t.mv.positions_state.select(1);
    t.orders.upsert("1", make_order("1", "OLD", "2026-01-01T10:00:00Z"));
    t.mv.orders_state.select(0);
    t.session.on_refresh = [&] {
        t.state.positions = {make_position("p0", "TSLA", 2), make_position("p1", "AAPL", 5),
                             make_position("p2", "MSFT", 1)};
        t.orders.upsert("2", make_order("2", "NEW", "2026-01-01T11:00:00Z"));
        return true;
    };
    t.press(ch(U'r'));
    EXPECT_EQ(t.session.refreshes, 1);
    EXPECT_EQ(t.mv.positions_state.selected, 2u);  // MSFT, one row down
    EXPECT_EQ(t.mv.orders_state.selected, 1u);     // OLD, below the newer order
    // A refresh that changed no list moves no selection.
    t.session.on_refresh = [&] {
        t.state.positions = {make_position("p2", "MSFT", 1)};
        return false;
    };
    t.press(ch(U'r'));
    EXPECT_EQ(t.mv.positions_state.selected, 2u);
}

// A hotkey does nothing without a session, not even a status line. With a session it first needs
// an active symbol. Only then is the action name looked up, and an unknown name is reported back.
TEST(Hotkeys, NothingWhileDisconnectedAndNoSymbolMessage) {
    Idle app;
    // A binding holds the chord, the action, a quantity and a price offset.
    app.config.hotkeys = {{"Shift+B", "anything", std::nullopt, std::nullopt}};
    app.press(ch(U'B', MOD_SHIFT));
    EXPECT_EQ(app.status_line, "");
    Connected t;
    t.config.hotkeys = app.config.hotkeys;
    t.press(ch(U'B', MOD_SHIFT));
    EXPECT_EQ(t.status_line, "No active symbol — navigate to a position or order first");
    t.active_symbol = "AAPL";
    t.press(ch(U'B', MOD_SHIFT));
    EXPECT_EQ(t.status_line, "Unknown hotkey action: anything");
}

// A buy prices off the ask and a sell off the bid, plus the offset: 10.05 + 0.05 gives 10.10. A
// sell with no bid falls to last, 12.0 + 0.05 = 12.05, and ignores the ask of 11. A missing
// quantity sends 1. The status shows the quantity as a whole number (×2 for 2.7) while the order
// carries 2.7. With no instrument, 0.123456 rounds to 0.1235.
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
        // bind takes the chord, the action, and then an optional quantity and an optional offset.
        t.bind("Shift+B", c.action, c.qty, c.offset);
        t.active_symbol = "AAPL";
        t.quote("AAPL", c.bid, c.ask, c.last);
        t.h->place_reply = c.reply;
        t.press(ch(U'B', MOD_SHIFT));
        EXPECT_EQ(t.status_line, c.want);
        ASSERT_EQ(t.h->placed.size(), 1u);
        const auto& p = t.h->placed[0];
        EXPECT_EQ(p.side, std::string(c.action) == "limit_buy" ? "BUY" : "SELL");
        EXPECT_EQ(p.order_type, "LIMIT");
        EXPECT_EQ(p.tif, "DAY");
        EXPECT_EQ(p.limit_price, c.price);  // exact: the rounded decimal, not a binary sum
        EXPECT_EQ(p.quantity, c.sent_qty);
        EXPECT_EQ(p.position_effect, std::nullopt);
    }
}

// Once the stream has ended, every action that takes its price from the quote refuses, even though
// a quote is still stored. close_position needs no price and still closes.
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
        t.active_symbol = "AAPL";
        t.quote("AAPL", 10, 11, 10.5);
        t.state.positions = {make_position("u1", "AAPL", 4)};
        t.stream_ended = true;
        t.press(ch(U'Z'));
        EXPECT_EQ(t.status_line, c.want) << c.action;
        EXPECT_TRUE(t.h->placed.empty()) << c.action;
        EXPECT_EQ(t.h->closes.size(), c.sends_close ? 1u : 0u) << c.action;
    }
}

TEST(Hotkeys, PriceFollowsTheInstrumentTick) {
    Connected t;
    Instrument ins;
    ins.symbol = "ES";
    ins.price_increment = 0.25;
    t.state.instruments = {ins};
    EXPECT_EQ(round_hotkey_price(t.state, "ES", 4500.1 + 0.2), 4500.25);
    EXPECT_EQ(round_hotkey_price(t.state, "XX", 10.05 + 0.05), 10.1);
    EXPECT_EQ(round_hotkey_price(t.state, "XX", 0.12345 + 0.00001), 0.1235);
}

// Zero, negative, NaN and infinite quantities are refused, with the value in the message written
// as NaN or inf. A valid quantity with no stored quote gets the No quote hint. Nothing is placed
// in any case.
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
        t.active_symbol = "AAPL";
        if (c.quote) t.quote("AAPL", 1, 2, 3);
        t.press(ch(U'Z'));
        EXPECT_EQ(t.status_line, c.want);
        EXPECT_TRUE(t.h->placed.empty());
    }
}

// A NaN or negative-infinite offset is refused by name, even with a valid quote, and no order is
// placed.
TEST(Hotkeys, RefusesAnOffsetThatIsNoNumber) {
    for (double offset : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        Connected t;
        t.bind("Z", "limit_sell", 1.0, offset);
        t.active_symbol = "AAPL";
        t.quote("AAPL", 10, 11, 10.5);
        t.press(ch(U'Z'));
        std::string want = std::string("Invalid hotkey price offset: ") + (std::isnan(offset) ? "NaN" : "-inf");
        EXPECT_EQ(t.status_line, want);
        EXPECT_TRUE(t.h->placed.empty());
    }
}

// Bindings are tried in the order they were bound. A Shift+Z press skips the plain Z binding and
// reaches limit_buy, which refuses because there is no quote. A plain Z reaches close_position,
// which closes the AAPL position by its uid u1.
TEST(Hotkeys, FirstMatchingBindingInFileOrderWins) {
    Connected t;
    t.bind("Z", "close_position");
    t.bind("Shift+Z", "limit_buy");
    t.active_symbol = "AAPL";
    t.state.positions = {make_position("u1", "AAPL", 5)};
    t.press(ch(U'Z', MOD_SHIFT));  // "Z" does not match a press with SHIFT: the second binding does
    EXPECT_EQ(t.status_line, "No quote for AAPL — press r");
    t.press(ch(U'Z'));
    EXPECT_EQ(t.status_line, "Closing AAPL");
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
        t.active_symbol = "AAPL";
        t.quote("AAPL", 10.1, 10.2, 10.15);
        Position p = make_position("u", "AAPL", 0);
        p.quantity = c.qty;
        t.state.positions = {p};
        t.press(ch(U'H'));
        EXPECT_EQ(t.status_line, c.want);
        if (!c.side) {
            EXPECT_TRUE(t.h->placed.empty());
            continue;
        }
        ASSERT_EQ(t.h->placed.size(), 1u);
        EXPECT_EQ(t.h->placed[0].side, c.side);
        EXPECT_EQ(t.h->placed[0].quantity, c.sent);
        EXPECT_EQ(t.h->placed[0].position_effect, "CLOSING");
    }
    // With no position in the active symbol at all, the message names that symbol.
    Connected none;
    none.bind("H", "close_half");
    none.active_symbol = "MSFT";
    none.press(ch(U'H'));
    EXPECT_EQ(none.status_line, "No open position in MSFT");
}

// plain_decimal writes numbers with no exponent and no trailing zeros, so 1e20 prints all 21
// digits. whole_number truncates toward zero and gives nothing for NaN or for ±1e300.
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

// Map keys stay with the map even with Ctrl, Alt or Shift held (Ctrl+c, Alt+x, Ctrl+Up, Ctrl+k,
// Alt+r, Shift+Tab). Shift+Q fires because only lowercase q quits.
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
        // probe is not a known action, so a binding that fires leaves its name in the Unknown
        // hotkey action status.
        t.bind(c.binding, "probe");
        t.active_symbol = "AAPL";
        t.press(c.press);
        EXPECT_EQ(t.status_line == "Unknown hotkey action: probe", c.fires) << c.binding << ": " << t.status_line;
    }
    // BackTab, which terminals send for Shift+Tab, is no key-map key; no chord names it.
    Connected t;
    // The BackTab press leaves the status empty and focus on positions: it neither fires a binding
    // nor acts as Tab.
    t.bind("Tab", "probe");
    t.bind("Shift+Tab", "probe");
    t.active_symbol = "AAPL";
    t.press(key(KeyCode::BackTab, MOD_SHIFT));
    EXPECT_EQ(t.status_line, "");
    EXPECT_FALSE(t.mv.orders_focused);
}

// get_limit_price takes the ask for a buy and the bid for a sell, and falls to last only when that
// side is missing. The offset is added on either side: a sell at bid 10.0 with −0.5 gives 9.5, and
// last 7.0 + 0.25 gives 7.25. The opposite side never fills in, and the symbol match is exact, so
// aapl finds nothing.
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
        EXPECT_EQ(get_limit_price(t.state, c.symbol, c.buy, c.offset), c.want)
            << c.symbol << (c.buy ? " buy" : " sell");
    }
}

// The process-wide debug log on a file of this test's own; parked on /dev/null afterwards.
class DebugLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent runs apart, and removing the file first
        // leaves no text from an earlier run.
        path_ = std::filesystem::temp_directory_path() / ("kelvix-keys-debug-" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(path_);
        init_debug_log(path_.string());
    }
    void TearDown() override {
        // The log is moved off the file before the file is deleted, so later writes go to
        // /dev/null rather than a removed path.
        init_debug_log("/dev/null");
        std::filesystem::remove(path_);
    }
    std::string text() const {
        // Reads the whole file back as bytes, so the test compares exactly what was written.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path path_;
};

// The refresh's own line is the session's (tui/session_test.cpp).
TEST_F(DebugLogFile, HotkeysWriteTheirLines) {
    // Each hotkey logs its action, its symbol, x with the quantity in plain_decimal form and, when
    // priced, the limit price. The buy is 2.5 at the ask 10.20. The sell is 1 at the bid 10.05 +
    // 0.05 = 10.10. close_half of −3 buys 1.5 at the ask 10.20. close_position logs neither
    // quantity nor price.
    Connected t;
    t.bind("B", "limit_buy", 2.5);
    t.bind("S", "limit_sell", 1.0, 0.05);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.active_symbol = "AAPL";
    t.quote("AAPL", 10.05, 10.2, 10.1);
    Position p = make_position("u", "AAPL", -3);
    t.state.positions = {p};
    for (char32_t c : {U'B', U'S', U'H', U'X'}) t.press(ch(c));
    EXPECT_EQ(text(),
              "hotkey limit_buy AAPL x2.5 @ 10.20\n"
              "hotkey limit_sell AAPL x1 @ 10.10\n"
              "hotkey close_half AAPL x1.5 @ 10.20\n"
              "hotkey close_position AAPL\n");
    EXPECT_EQ(t.status_line, "Closing AAPL");
    // A refused close writes nothing.
    t.config.account.allow_live = false;
    t.state.current_account = testing::make_account("LIVE-9", false);
    t.press(ch(U'X'));
    EXPECT_EQ(t.status_line, "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
    // No hotkey line may follow the earlier close line, which shows the blocked press wrote
    // nothing.
    EXPECT_EQ(text().find("hotkey close_position AAPL\nhotkey"), std::string::npos);
}

// The hotkey closes the row that matches the active symbol, not the first row, which holds MSFT.
// It sends the position's uid if it has one, else its position-key code, and an empty code when it
// has neither. The recorded pair is the code and the symbol.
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
        t.active_symbol = "AAPL";
        t.state.positions = {make_position("other", "MSFT", 1), c.p};
        t.h->close_reply = c.reply;
        t.press(ch(U'X', MOD_SHIFT));
        EXPECT_EQ(t.status_line, c.want);
        ASSERT_EQ(t.h->closes.size(), 1u);
        EXPECT_EQ(t.h->closes[0], std::make_pair(std::string(c.code), std::string("AAPL")));
    }
}

// A zero or negative bid and ask with no last count as no quote, and so does an ask of 1.7e308.
// NaN figures are passed over, so the buy falls to last 187.4. A price that leaves the range after
// the offset is refused and shown: 187.41 − 1000 = −812.59 and 187.43 + 1e9 = 1000000187.43.
// close_half prices the same way: last 50 sells 2 of the 4 held.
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
        t.active_symbol = "AAPL";
        t.state.positions = {make_position("u1", "AAPL", 4)};
        t.quote("AAPL", c.bid, c.ask, c.last);
        t.press(ch(U'Z'));
        EXPECT_EQ(t.status_line, c.want) << c.action;
        ASSERT_EQ(t.h->placed.size(), c.sent ? 1u : 0u) << c.action;
        if (c.sent) {
            EXPECT_EQ(t.h->placed[0].limit_price, c.sent);
        }
    }
}

// With allow_live off on a live account, every trading key refuses with the same Blocked message.
// That covers the buy hotkey, both close hotkeys, x on the positions table and the order form's
// submit.
TEST(NormalKeys, ALiveAccountWithoutPermissionTradesNothingButCancels) {
    Connected t;
    t.bind("Z", "limit_buy", 1.0);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.state.current_account = testing::make_account("LIVE-9", false);
    t.handle_account = "LIVE-9";
    t.active_symbol = "AAPL";
    t.quote("AAPL", 10, 11, 10.5);
    t.state.positions = {make_position("u1", "AAPL", 5000)};
    const std::string blocked = "Blocked: LIVE-9 is a live account (enable allow_live to trade live)";
    for (char32_t k : {U'Z', U'H', U'X', U'x'}) {
        t.status_line.clear();
        t.press(ch(k));
        EXPECT_EQ(t.status_line, blocked) << static_cast<char>(k);
    }
    t.press(ch(U'b'));
    ASSERT_EQ(t.popups.forms.size(), 1u);
    OrderEntry form;
    Context ctx = t.context();
    // The form opens on the symbol the b press handed over and is submitted with a quantity of 1.
    order_form::open(form, ctx, Side::Buy, t.popups.forms[0].second);
    form.qty = "1";
    order_form::on_key(form, ctx, key(KeyCode::Enter));
    EXPECT_EQ(form.status, blocked);
    EXPECT_TRUE(t.h->placed.empty());
    EXPECT_TRUE(t.h->closes.empty());

    // Cancelling only lowers the risk: it still goes.
    t.mv.orders_focused = true;
    t.orders.upsert("5", make_order("5", "AAPL", "t"));
    t.press(ch(U'x'));
    EXPECT_EQ(t.status_line, "Cancelling 5");
    ASSERT_EQ(t.h->cancels.size(), 1u);

    // With the permission the same keys trade.
    t.config.account.allow_live = true;
    t.mv.orders_focused = false;
    t.press(ch(U'Z'));
    // The buy goes through at the ask of 11, and the record of account switches stays empty.
    EXPECT_EQ(t.status_line, "Buy AAPL ×1 @ 11.00 → OK");
    EXPECT_TRUE(t.h->switches.empty());
}

// An order that names an account is cancelled there (DEMO-PAPER-1) even though another account is
// current. An order with an empty account goes to the current account, DEMO-PAPER-2.
TEST(NormalKeys, CancelGoesToTheAccountTheOrderCarries) {
    Connected t;
    t.mv.orders_focused = true;
    t.state.current_account = testing::make_account("DEMO-PAPER-2", true);
    Order theirs = make_order("900", "NVDA", "2026-01-01T11:00:00Z");
    theirs.account = "DEMO-PAPER-1";
    Order unlabelled = make_order("901", "AAPL", "2026-01-01T10:00:00Z");
    unlabelled.account = "";
    t.orders.upsert("900", theirs);
    t.orders.upsert("901", unlabelled);
    t.press(ch(U'x'));  // the newest row: 900
    t.mv.orders_state.selected = 1;
    t.press(ch(U'x'));
    ASSERT_EQ(t.h->cancels.size(), 2u);
    EXPECT_EQ(t.h->cancels[0], std::make_pair(std::string("DEMO-PAPER-1"), std::string("900")));
    EXPECT_EQ(t.h->cancels[1], std::make_pair(std::string("DEMO-PAPER-2"), std::string("901")));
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
    t.state.positions = {make_position("P-AAPL", "AAPL", 100), make_position("P-MSFT", "MSFT", 50)};
    t.mv.positions_state.select(1);
    t.active_symbol = "MSFT";
    // The anchor is taken while MSFT is still row 1. Dropping MSFT from the list and restoring
    // leaves no row selected and sets position_gone.
    SelectionAnchor anchor = anchor_selections(t.mv, t.view());
    t.state.positions = {make_position("P-AAPL", "AAPL", 100)};
    restore_selections(t.mv, t.view(), anchor);
    EXPECT_EQ(t.mv.positions_state.selected, std::nullopt);
    ASSERT_TRUE(t.mv.position_gone);

    const std::string gone = "Position MSFT is no longer in the list";
    // x on the positions table and both position hotkeys refuse with the position's name, even
    // though AAPL is still listed.
    for (char32_t k : {U'x', U'X', U'C'}) {
        t.status_line.clear();
        t.press(ch(k));
        EXPECT_EQ(t.status_line, gone) << static_cast<char>(k);
    }
    EXPECT_TRUE(t.h->closes.empty());
    EXPECT_TRUE(t.h->placed.empty());
    // Another pass with the same list keeps it so; a buy hotkey trades the symbol shown, no position.
    restore_selections(t.mv, t.view(), anchor_selections(t.mv, t.view()));
    t.press(ch(U'Z'));
    EXPECT_EQ(t.status_line, "Buy MSFT ×1 @ 401.00 → OK");

    // Moving the selection ends it: Down starts at the first row, since none was drawn selected.
    t.press(key(KeyCode::Down));
    EXPECT_EQ(t.mv.positions_state.selected, 0u);
    EXPECT_EQ(t.mv.position_gone, std::nullopt);
    // With the selection moved onto AAPL, x closes it by its uid P-AAPL.
    t.press(ch(U'x'));
    EXPECT_EQ(t.status_line, "Closing AAPL");
    ASSERT_EQ(t.h->closes.size(), 1u);
    EXPECT_EQ(t.h->closes[0], std::make_pair(std::string("P-AAPL"), std::string("AAPL")));
}

// On a hedging account two positions share a symbol: the one selected leaving must not let the
// close hotkey take the other, and the selection goes back onto the one selected if it returns.
TEST(NormalKeys, AGonePositionIsRememberedByItsIdentity) {
    // Each case drops M1 from a list in which M2 shares its symbol, then tries a move. Up and k
    // land on the last row, 1; j lands on row 0; a Tab to orders and back leaves positions on row
    // 0. Any of these moves clears position_gone.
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
        t.state.positions = {a, b};
        t.mv.positions_state.select(0);
        t.active_symbol = "MSFT";
        SelectionAnchor anchor = anchor_selections(t.mv, t.view());
        t.state.positions = {b, make_position("A1", "AAPL", 1)};
        restore_selections(t.mv, t.view(), anchor);
        // M2 still holds MSFT, yet the close refuses rather than take it.
        t.press(ch(U'X'));
        EXPECT_EQ(t.status_line, "Position MSFT is no longer in the list");
        EXPECT_TRUE(t.h->closes.empty());
        t.press(c.move);
        EXPECT_EQ(t.mv.position_gone, std::nullopt);
        if (c.move.code == KeyCode::Tab) {
            t.press(c.move);
            EXPECT_EQ(t.mv.positions_state.selected, 0u);  // Tab's first row
        } else {
            EXPECT_EQ(t.mv.positions_state.selected, c.want);
        }
    }

    // Listed again before the trader moved: the selection is back on it.
    Connected t;
    Position a = make_position("M1", "MSFT", 10), b = make_position("M2", "MSFT", -10);
    t.state.positions = {a, b};
    t.mv.positions_state.select(0);
    SelectionAnchor anchor = anchor_selections(t.mv, t.view());
    t.state.positions = {b};
    restore_selections(t.mv, t.view(), anchor);
    // This anchor is taken while M1 is gone and still carries it. When M1 returns as row 1 of {M2,
    // M1}, restore selects it and clears position_gone.
    anchor = anchor_selections(t.mv, t.view());
    t.state.positions = {b, a};
    restore_selections(t.mv, t.view(), anchor);
    EXPECT_EQ(t.mv.positions_state.selected, 1u);
    EXPECT_EQ(t.mv.position_gone, std::nullopt);

    // Without a session nothing is remembered: a disconnect empties the lists.
    t.mv.positions_state.select(0);
    // M2 is selected and then dropped, so position_gone is set again before the disconnect.
    anchor = anchor_selections(t.mv, t.view());
    t.state.positions = {a};
    restore_selections(t.mv, t.view(), anchor);
    ASSERT_TRUE(t.mv.position_gone);
    t.connection = Connection::Disconnected;
    t.state.positions.clear();
    restore_selections(t.mv, t.view(), anchor_selections(t.mv, t.view()));
    EXPECT_EQ(t.mv.position_gone, std::nullopt);
}

}  // namespace
}  // namespace kelvix::tui
