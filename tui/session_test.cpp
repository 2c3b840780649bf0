// The session's services on the application record, and the keys that reach them through the
// contexts the record builds: the handle following the account shown, what was typed during a
// broker call thrown away, the refresh, the account switch, and saving the configuration to the
// secret store and the loaded file.
#include "tui/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/process/debug_log.h"
#include "tests/fake_broker.h"
#include "tests/keyring/keyring_fixture.h"
#include "tui/app.h"
#include "tui/components/test_app.h"
#include "tui/screen_modes.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using testing::make_order;
using testing::make_position;
using namespace test_app;

// A connected record whose secret store answers, with hotkeys bound as the test needs.
struct Connected : test_app::Connected {
    // The store always answers with the pair "u" and "p", so an editor opened from the main view
    // shows "u" as the user name.
    Connected() {
        app.services.load_credentials = [] { return Result<std::pair<std::string, std::string>>({"u", "p"}); };
    }
    // Appends one hotkey to the configuration; quantity and price offset stay empty when not
    // given, as for the close actions.
    void bind(std::string k, std::string action, std::optional<double> qty = std::nullopt,
              std::optional<double> offset = std::nullopt) {
        app.config.hotkeys.push_back({std::move(k), std::move(action), qty, offset});
    }
};

// A key of a popup as the loop hands it on (a popup that closes gives the keys back).
void form_key(App& app, const KeyEvent& k) { mode_entry(Mode::OrderEntry).on_key(app, k); }
// Sends the key to the account picker's handler, chosen by the mode named here and not by
// app.screen.mode, so a test sets the screen mode itself wherever the handler reads it.
void picker_key(App& app, const KeyEvent& k) { mode_entry(Mode::AccountSwitch).on_key(app, k); }
// Same for the configuration editor; every save below goes through its Enter key.
void editor_key(App& app, const KeyEvent& k) { mode_entry(Mode::ConfigEditor).on_key(app, k); }

// Esc builds the editor from the saved configuration and the store, so a URL left half-typed in an
// earlier editor is replaced by the saved one.
TEST(RecordKeys, EscOpensAFreshEditorFromTheConfiguration) {
    Connected c;
    c.app.config.broker.base_url = "https://saved";
    c.app.screen.config_editor.url = "half-typed";
    main_view::on_key(c.app, key(KeyCode::Esc));
    EXPECT_EQ(c.app.screen.mode, Mode::ConfigEditor);
    EXPECT_EQ(c.app.screen.config_editor.url, "https://saved");
    EXPECT_EQ(c.app.screen.config_editor.username, "u");  // read from the store again
}

// With no accounts, 'a' only reports on the status line. With two accounts the picker starts on
// the index of the current account: A2 is second in the list, so index 1.
TEST(RecordKeys, AccountPickerStartsOnTheCurrentAccount) {
    Connected c;
    main_view::on_key(c.app, ch(U'a'));
    EXPECT_EQ(c.app.screen.status_line, "No accounts available");
    c.app.app_state.accounts = {testing::make_account("A1"), testing::make_account("A2")};
    c.app.app_state.current_account = testing::make_account("A2");
    main_view::on_key(c.app, ch(U'a'));
    EXPECT_EQ(c.app.screen.mode, Mode::AccountSwitch);
    EXPECT_EQ(c.app.screen.account_picker.selected, 1u);
}

// With the orders list focused and no row chosen, 'x' cancels the order with the latest timestamp
// (11:00 beats 10:00). The cancel names the order's chain id "chain-2", not its order id "2",
// together with the current account.
TEST(RecordKeys, CancelWithoutSelectionTakesTheNewestOrderByChainId) {
    Connected t;
    t.app.screen.main_view.orders_focused = true;
    t.app.app_state.current_account = testing::make_account("ACC");
    Order old = make_order("1", "OLD", "2026-01-01T10:00:00Z");
    Order fresh = make_order("2", "NEW", "2026-01-01T11:00:00Z");
    fresh.order_chain_id = "chain-2";
    t.app.session_orders.upsert("1", old);
    t.app.session_orders.upsert("chain-2", fresh);
    main_view::on_key(t.app, ch(U'x'));
    // Exactly one cancel reached the handle; the discard flag checked below follows from that
    // call.
    ASSERT_EQ(t.h->cancels.size(), 1u);
    EXPECT_EQ(t.h->cancels[0], std::make_pair(std::string("ACC"), std::string("chain-2")));
    EXPECT_EQ(t.app.screen.status_line, "Cancelling chain-2");
    EXPECT_TRUE(t.app.screen.discard_input);
}

// With a handle that fetches, 'r' takes both lists from the handle, applies them, and then
// requests the order history once.
TEST(RecordKeys, RefreshOnABackEndThatFetchesAppliesBothLists) {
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

    // The second refresh gets an empty positions list and a failing orders request; the positions
    // go in before the orders are fetched, so the error leaves the empty list applied.
    t.h->orders_reply = fail(Error::io("reset"));
    t.h->positions_reply = std::vector<Position>{};
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refresh error: IO error: reset");
    EXPECT_TRUE(t.app.app_state.positions.empty());  // the positions stay applied
}

// A handle that does not fetch leaves both lists as they were; the refresh still requests the
// history, and a failed history request does not change the status "Refreshed".
TEST(RecordKeys, RefreshOnABackEndWithoutFetchesKeepsTheLists) {
    Connected t;
    t.app.app_state.positions = {make_position("p1", "AAPL", 5)};
    t.app.app_state.orders = {make_order("9", "AAPL", "t")};
    t.h->history_reply = fail(Error::http("later"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refreshed");
    EXPECT_TRUE(t.app.screen.discard_input);  // the history request blocked the screen too
    // Neither list was fetched from the handle.
    EXPECT_EQ(t.h->position_fetches + t.h->order_fetches, 0);
    EXPECT_EQ(t.app.app_state.positions.size(), 1u);
    EXPECT_EQ(t.app.app_state.orders.size(), 1u);
    EXPECT_EQ(t.h->history.size(), 1u);
}

// Records what the refresh hands to the order log, and what the account state held at that moment.
struct WatchingLog : OrderLog {
    // Set by the test before the refresh so that log_orders can look at the account state at the
    // moment it is called.
    const App* app = nullptr;
    std::vector<std::pair<std::string, size_t>> calls;  // (account, orders given)
    std::vector<size_t> state_orders_then, state_positions_then;
    // Keeps the account and the number of orders handed over, plus the sizes of the state's two
    // lists at that moment.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        calls.emplace_back(account_id, orders.size());
        state_orders_then.push_back(app->app_state.orders.size());
        state_positions_then.push_back(app->app_state.positions.size());
    }
    // Nothing is queued here, so there is nothing to wait for.
    void shutdown_and_wait(int64_t) override {}
};

// A refresh runs in this order: positions applied, the fetched orders handed to the order log
// under the current account, orders applied, history requested. The log call sees two positions
// and still zero orders.
TEST(RecordKeys, RefreshLogsTheOrdersBeforeApplyingThem) {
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
    // The two fetched orders also reach session_orders, not only app_state.orders.
    EXPECT_EQ(t.app.session_orders.size(), 2u);
    EXPECT_EQ(t.h->history.size(), 1u);

    // With the positions request failing, the second refresh stops at once: no order fetch beyond
    // the first refresh's one, no new history request, no second log call.
    t.h->positions_reply = fail(Error::io("down"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(t.app.screen.status_line, "Refresh error: IO error: down");
    EXPECT_EQ(t.h->order_fetches, 1);  // stops before the orders and the history
    EXPECT_EQ(t.h->history.size(), 1u);
    EXPECT_EQ(log->calls.size(), 1u);
}

// The process-wide debug log on a file of this test's own; parked on /dev/null afterwards.
using RefreshLog = TempHome;

// The debug log is pointed at a file under the test's directory. A failed history request writes
// one prefixed line there while the status still says "Refreshed".
TEST_F(RefreshLog, AFailedHistoryRequestGoesToTheDebugLog) {
    init_debug_log((dir_ / "d.log").string());
    Connected t;
    t.h->history_reply = fail(Error::http("busy"));
    main_view::on_key(t.app, ch(U'r'));
    EXPECT_EQ(read(dir_ / "d.log"), "request_order_history failed: HTTP error: busy\n");
    EXPECT_EQ(t.app.screen.status_line, "Refreshed");
    // Points the process-wide log back at /dev/null so later tests do not write into this test's
    // directory after it is removed.
    init_debug_log("/dev/null");
}

// Each order, cancel, close and switch blocks the screen while it goes: the loop then throws away
// what was typed meanwhile. A key that sends nothing blocks nothing.
TEST(RecordKeys, EveryBrokerCallThrowsAwayWhatWasTypedMeanwhile) {
    // One key sequence, its label for the trace, and whether it is expected to set discard_input;
    // a case that discards must also have made exactly one broker call.
    struct Case {
        const char* what;
        std::function<void(Connected&)> press;
        bool discards;
    } cases[] = {
        {"hotkey order", [](Connected& t) { main_view::on_key(t.app, ch(U'Z')); }, true},
        {"hotkey close", [](Connected& t) { main_view::on_key(t.app, ch(U'X')); }, true},
        {"close", [](Connected& t) { main_view::on_key(t.app, ch(U'x')); }, true},
        {"form order",
         [](Connected& t) {
             // 'b' opens the order form, a quantity is filled in, and Enter sends the order from
             // the form.
             main_view::on_key(t.app, ch(U'b'));
             t.app.screen.order_entry.qty = "1";
             form_key(t.app, key(KeyCode::Enter));
         },
         true},
        {"refused hotkey",
         [](Connected& t) {
             // Once the stream has ended the hotkey is refused before any broker call, so nothing
             // is discarded.
             t.app.session.stream_ended = true;
             main_view::on_key(t.app, ch(U'Z'));
         },
         false},
        {"selection", [](Connected& t) { main_view::on_key(t.app, ch(U'j')); }, false},
        {"refused form order",
         [](Connected& t) {
             main_view::on_key(t.app, ch(U'b'));
             form_key(t.app, key(KeyCode::Enter));  // no quantity
         },
         false},
    };
    // A fresh record for each case, so the counts of placed orders and closes start at zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connected t;
        // Z buys one at the limit and X closes the position; the quote and the position of five
        // let both go through.
        t.bind("Z", "limit_buy", 1.0);
        t.bind("X", "close_position");
        t.app.screen.active_symbol = "AAPL";
        // For quote(symbol, 10, 11, …) a buy is priced at 11.00 and a sell at 10.00, as the tests
        // below show.
        t.quote("AAPL", 10, 11, 10.5);
        t.app.app_state.positions = {make_position("u1", "AAPL", 5)};
        c.press(t);
        EXPECT_EQ(t.app.screen.discard_input, c.discards) << t.app.screen.status_line;
        // A discard goes with exactly one order or close sent, and no discard with none, so the
        // flag cannot be set by a key that sends nothing.
        EXPECT_EQ(t.h->placed.size() + t.h->closes.size(), c.discards ? 1u : 0u);
    }
}

// The account shown is DEMO-PAPER-2 while the handle still sends to DEMO-PAPER-1. Before the
// order, the handle is made to follow the shown account (a follow, not an account switch), and
// handle_account is updated.
TEST(RecordKeys, OrdersMoveTheHandleToTheShownAccountFirst) {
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
    // The second order finds the handle on the right account and sends no further follow.
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.h->follows.size(), 1u);  // already there
}

// The platform named no current account after moving the session onto a live one: the handle
// still sends there, so every new order and close is refused as for that live account.
TEST(RecordKeys, NoCurrentAccountAfterAMoveTradesNothing) {
    // LIVE-9 is live in the account list and the handle sends there, but no current account is
    // set: the live check goes by the handle's account.
    Connected t;
    t.bind("Z", "limit_buy", 1.0);
    t.bind("H", "close_half");
    t.bind("X", "close_position");
    t.app.app_state.accounts = {testing::make_account("DEMO-PAPER-1", true), testing::make_account("LIVE-9", false)};
    t.app.session.handle_account = "LIVE-9";
    t.app.screen.active_symbol = "AAPL";
    t.quote("AAPL", 10, 11, 10.5);
    t.app.app_state.positions = {make_position("u1", "AAPL", 50)};
    // The exact refusal text shared by every hotkey, the close key and the order form.
    const std::string blocked = "Blocked: LIVE-9 is a live account (enable allow_live to trade live)";
    // The hotkeys Z, H and X and the plain close key 'x' are each refused.
    for (char32_t k : {U'Z', U'H', U'X', U'x'}) {
        // Cleared before each key so that a refusal left over from the previous key cannot satisfy
        // the check.
        t.app.screen.status_line.clear();
        main_view::on_key(t.app, ch(k));
        EXPECT_EQ(t.app.screen.status_line, blocked) << static_cast<char>(k);
    }
    // The order form shows the same refusal in its own status line instead of the main status
    // line.
    main_view::on_key(t.app, ch(U'b'));
    t.app.screen.order_entry.qty = "1";
    form_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.order_entry.status, blocked);
    EXPECT_TRUE(t.h->placed.empty());
    EXPECT_TRUE(t.h->closes.empty());

    // Allowed live trading, the same keys go, to the handle's account.
    t.app.config.account.allow_live = true;
    // The refused form stayed open, so the mode is set back for the main view's key to reach the
    // hotkey.
    t.app.screen.mode = Mode::Normal;
    main_view::on_key(t.app, ch(U'Z'));
    EXPECT_EQ(t.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
    // With no current account there is nothing to follow; the order goes to the handle's account
    // as it is.
    EXPECT_TRUE(t.h->follows.empty());

    // A session that never had an account (no move) keeps the rule of the account shown: none.
    Connected fresh;
    // A record with neither a handle account nor a current account has no live account to block,
    // so the same order is placed.
    fresh.bind("Z", "limit_buy", 1.0);
    fresh.app.screen.active_symbol = "AAPL";
    fresh.quote("AAPL", 10, 11, 10.5);
    main_view::on_key(fresh.app, ch(U'Z'));
    EXPECT_EQ(fresh.app.screen.status_line, "Buy AAPL ×1 @ 11.00 → OK");
}

// 's' on a selected position opens the order form for that position's symbol, with focus on the
// quantity and the price taken from the bid for a sell. The symbol's quotes are subscribed once.
TEST(RecordKeys, OpensOnTheSelectedRowOrTheActiveSymbol) {
    Connected t;
    t.quote("AAPL", 10.0, 10.5, 10.2);
    t.app.app_state.positions = {make_position("p", "AAPL", 1), Position{}};
    t.app.screen.main_view.positions_state.selected = 0;
    main_view::on_key(t.app, ch(U's'));
    EXPECT_EQ(t.app.screen.mode, Mode::OrderEntry);
    EXPECT_EQ(t.app.screen.order_entry.symbol, "AAPL");
    EXPECT_EQ(t.app.screen.order_entry.focus, OrderField::Quantity);
    EXPECT_EQ(t.app.screen.order_entry.price, "10.00");  // the bid for a sell
    ASSERT_EQ(t.h->subscriptions.size(), 1u);
    EXPECT_EQ(t.h->subscriptions[0], std::vector<std::string>{"AAPL"});

    t.app.screen.main_view.positions_state.selected = 1;  // a position without a symbol
    t.app.screen.active_symbol = "MSFT";
    // The selected row has no symbol, so the active symbol MSFT is used; MSFT has no quote, so the
    // price stays empty.
    main_view::on_key(t.app, ch(U'b'));
    EXPECT_EQ(t.app.screen.order_entry.symbol, "MSFT");
    EXPECT_EQ(t.app.screen.order_entry.price, "");

    // With the orders list focused, the selected row of session_orders supplies the symbol.
    t.app.screen.main_view.orders_focused = true;
    t.app.session_orders.upsert("1", make_order("1", "TSLA", "2026-01-01T10:00:00Z"));
    t.app.screen.main_view.orders_state.selected = 0;
    main_view::on_key(t.app, ch(U'b'));
    EXPECT_EQ(t.app.screen.order_entry.symbol, "TSLA");

    // A record that never connected refuses the key with a hint and stays in the normal mode.
    App idle;
    main_view::on_key(idle, ch(U'b'));
    EXPECT_EQ(idle.screen.status_line, "Not connected — press c to connect");
    EXPECT_EQ(idle.screen.mode, Mode::Normal);
}

// The record opens in the account picker with three accounts in the order OLD (index 0), LIVE1
// (1), PAPER1 (2). OLD is current, and its one order is copied into session_orders.
struct SwitchFixture : Connected {
    SwitchFixture() {
        app.screen.mode = Mode::AccountSwitch;
        Account live = testing::make_account("LIVE1");
        Account paper = testing::make_account("PAPER1");
        paper.paper_money = true;
        Account old = testing::make_account("OLD");
        old.paper_money = true;
        app.app_state.accounts = {old, live, paper};
        app.app_state.current_account = old;
        app.app_state.orders = {make_order("o1", "AAPL", "t")};
        app.sync_session_orders();
    }
};

// Choosing LIVE1 without allow_live is refused before any call: the picker stays open and nothing
// is discarded. With allow_live set, the same Enter switches.
TEST(RecordSwitch, LiveAccountIsBlockedWithoutPermission) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 1;
    picker_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Blocked: LIVE1 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(t.app.screen.mode, Mode::AccountSwitch);
    EXPECT_TRUE(t.h->switches.empty());
    EXPECT_FALSE(t.app.screen.discard_input);  // nothing blocked the screen
    t.app.config.account.allow_live = true;
    picker_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
}

// A successful switch to PAPER1 closes the popup, discards what was typed, makes PAPER1 current at
// once, empties session_orders and requests the new account's history once.
TEST(RecordSwitch, SuccessMovesTheStateAtOnce) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    picker_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switching to PAPER1");
    EXPECT_EQ(t.app.screen.mode, Mode::Normal);
    EXPECT_TRUE(t.app.screen.discard_input);  // keys typed during the switch aimed at the old account
    EXPECT_EQ(t.app.app_state.current_account_id(), "PAPER1");
    EXPECT_TRUE(t.app.session_orders.empty());
    t.app.sync_session_orders();  // the old account's orders do not come back
    EXPECT_TRUE(t.app.session_orders.empty());
    EXPECT_EQ(t.h->history.size(), 1u);
}

// A failed switch also closes the popup and discards what was typed, but the old account's order
// stays and no history is requested.
TEST(RecordSwitch, FailureClosesThePopupAndKeepsTheOrders) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    t.h->switch_reply = fail(Error::http("denied"));
    picker_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switch error: HTTP error: denied");
    EXPECT_EQ(t.app.screen.mode, Mode::Normal);
    EXPECT_TRUE(t.app.screen.discard_input);
    EXPECT_EQ(t.app.session_orders.size(), 1u);
    EXPECT_TRUE(t.h->history.empty());
}

using RecordSwitchLog = TempHome;

// When the switch succeeds but the history request fails, the failure goes to the debug log with
// its own prefix while the status still reports the switch.
TEST_F(RecordSwitchLog, FailedHistoryAfterASwitchGoesToTheDebugLog) {
    init_debug_log((dir_ / "d.log").string());
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    t.h->history_reply = fail(Error::http("later"));
    picker_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switching to PAPER1");
    EXPECT_EQ(read(dir_ / "d.log"), "request_order_history after switch failed: HTTP error: later\n");
    init_debug_log("/dev/null");
}

// The saved values that the written files below must carry unchanged: theme, refresh interval and
// one hotkey with quantity 100 and offset 0.05.
Config base_config() {
    Config c;
    c.broker.base_url = "https://old.example";
    c.tui.refresh_ms = 250;
    c.hotkeys = {{"Shift+B", "limit_buy", 100.0, 0.05}};
    c.theme = "dark";
    return c;
}

using ConfigSave = TempHome;

// Services whose store answers with an empty user name and password.
AppServices empty_login() {
    AppServices s;
    s.load_credentials = [] { return Result<std::pair<std::string, std::string>>({"", ""}); };
    return s;
}

// Services whose store fails every read with the given error; the lambda keeps its own copy of it.
AppServices login_failing(Error e) {
    AppServices s;
    s.load_credentials = [e] { return Result<std::pair<std::string, std::string>>(fail(e)); };
    return s;
}

// For Interactive Brokers the gateway address is required. It is trimmed, a client id too big for
// 32 bits is left out, a blank account is left out, and the store is never called. The file goes
// to the path given to make_app.
TEST_F(ConfigSave, InteractiveBrokersWritesTheLoadedFile) {
    App app = make_app(base_config(), (dir_ / "profile.toml").string(), empty_login());
    int stores = 0;
    app.services.save_credentials = [&](std::string_view, std::string_view) -> Status {
        ++stores;
        return {};
    };
    app.screen.mode = Mode::ConfigEditor;
    auto& e = app.screen.config_editor;
    e.broker = BrokerType::Ibkr;
    // Enter with no gateway typed is refused in the editor's status.
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "Gateway address is required");
    e.gateway = " 127.0.0.1:4002 ";
    e.client_id = "99999999999";  // does not fit: saved without a client id
    e.account = "  ";
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.screen.mode, Mode::Normal);
    EXPECT_EQ(app.screen.status_line, "Config saved");
    // A save for this broker never writes to the secret store.
    EXPECT_EQ(stores, 0);
    EXPECT_EQ(read(dir_ / "profile.toml"), R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:4002"

[account]
allow_live = false

[tui]
refresh_ms = 250

[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
quantity = 100.0
price_offset = 0.05
)");
    // Nothing is written to the configuration path under the test's home directory; only the
    // loaded file changes.
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".config" / "kelvix" / "config.toml"));
}

// For DXtrade the URL is required. URL and account are trimmed, allow_live is saved, and the
// editor's login is stored once before the file is written.
TEST_F(ConfigSave, DxtradeStoresTheLoginThenWrites) {
    App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
    std::vector<std::pair<std::string, std::string>> stored;
    app.services.save_credentials = [&](std::string_view u, std::string_view p) -> Status {
        stored.emplace_back(u, p);
        return {};
    };
    // With a handle present, the status asks for a reconnect; compare "Config saved" in the test
    // above, which has no handle.
    app.session.handle = std::make_shared<FakeHandle>();
    auto& e = app.screen.config_editor;
    e.url = "";
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "URL is required");
    e.url = " https://new.example ";
    e.account = " ACC1 ";
    e.allow_live = true;
    editor_key(app, key(KeyCode::Enter));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], std::make_pair(std::string(), std::string()));  // empty texts are stored too
    EXPECT_EQ(app.screen.status_line, "Config saved — reconnect to apply");
    EXPECT_EQ(read(dir_ / "config.toml"), R"(theme = "dark"

[broker]
broker_type = "dxtrade"
base_url = "https://new.example"

[account]
id = "ACC1"
allow_live = true

[tui]
refresh_ms = 250

[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
quantity = 100.0
price_offset = 0.05
)");
}

// A login the store could not read shows as two empty fields; the real one is still stored.
TEST_F(ConfigSave, AnUnreadableLoginIsReplacedOnlyWhole) {
    // The store's read failure; on opening, the editor shows it after "Keyring error: ".
    Error locked = Error::config(
        "Failed to load credentials: The secret store is locked — Check that your OS keyring "
        "service is running.");
    // Shown whenever either half of the login is left empty after a failed read, so a stored half
    // is never overwritten alone.
    const std::string refused = "Keyring error: the stored login could not be read — type both user name and password";
    // Only a case with both halves typed reaches the store; that store then fails, and its error
    // is shown.
    struct Case {
        const char* username;
        const char* password;
        int stores;
        std::string status;
    } cases[] = {
        {"", "", 0, refused},
        {"", "new-pass", 0, refused},
        {"new-user", "", 0, refused},
        {"new-user", "new-pass", 1, "Keyring error: config error: Failed to save username to keyring: nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.username) + "/" + c.password);
        // A fresh record for each case, so both fields start empty after the failed read.
        App app = make_app(base_config(), (dir_ / "config.toml").string(), login_failing(locked));
        int stores = 0;
        app.services.save_credentials = [&](std::string_view, std::string_view) -> Status {
            ++stores;
            return fail(Error::config("Failed to save username to keyring: nope"));
        };
        app.screen.mode = Mode::ConfigEditor;
        auto& e = app.screen.config_editor;
        // The read failure is reported as soon as the editor is built.
        EXPECT_EQ(e.status, "Keyring error: " + locked.to_string());
        e.focus = ConfigField::Username;
        // Typed through the editor's key handler one byte at a time; the cast keeps bytes above
        // 127 from turning into negative code points.
        for (char k : std::string_view(c.username)) editor_key(app, ch(static_cast<unsigned char>(k)));
        e.focus = ConfigField::Password;
        for (char k : std::string_view(c.password)) editor_key(app, ch(static_cast<unsigned char>(k)));
        editor_key(app, key(KeyCode::Enter));
        EXPECT_EQ(stores, c.stores);
        EXPECT_EQ(e.status, c.status);
        // Whether refused or failed at the store, the editor stays open, no file is written and
        // the running configuration is unchanged.
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
        EXPECT_EQ(app.config.broker.base_url, "https://old.example");  // nothing changed
    }
}

// The editor's own calls to a Secret Service on a private bus (run-with-keyring.sh mock) that
// holds a login but fails every read of a secret.
class ConfigEditorKeyring : public TempHome {
protected:
    // Runs only against the mock session; any other session skips the test.
    void SetUp() override {
        TempHome::SetUp();
        if (kelvix::testing::keyring_session() != "mock")
            GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh mock (private bus without activation)";
    }
    // Builds one stored item in the form the mock service reads: the entry's attributes and the
    // secret as two lowercase hex digits per byte.
    static nlohmann::json stored(std::string_view entry, std::string_view secret) {
        std::string hex;
        for (unsigned char c : secret) hex += fmt::format("{:02x}", c);
        return {{"attrs", {{"service", "kelvix"}, {"username", entry}, {"target", "default"}}}, {"secret_hex", hex}};
    }
    // The hex secrets of the first collection's items, in stored order.
    static std::vector<std::string> secrets_of(const nlohmann::json& state) {
        std::vector<std::string> out;
        for (const auto& item : state["collections"][0]["items"]) out.push_back(item["secret_hex"]);
        return out;
    }
    // Types text into the field that has focus, one key at a time.
    void type(App& app, std::string_view text) {
        for (char c : text) editor_key(app, ch(static_cast<unsigned char>(c)));
    }
};

// The mock holds a user name and a password item and refuses every GetSecret call.
TEST_F(ConfigEditorKeyring, UnreadableLoginIsKeptUntilBothHalvesAreTyped) {
    kelvix::testing::MockSecretService svc(
        {{"MOCK_FAIL", "GetSecret"},
         {"MOCK_ITEMS", nlohmann::json::array({stored("username", "alice"), stored("password", "old")}).dump()}});
    ASSERT_TRUE(svc.ready());
    // The two secrets as stored() encoded them, user name first.
    const std::vector<std::string> alice_old{"616c696365", "6f6c64"};
    ASSERT_EQ(secrets_of(svc.state()), alice_old);

    // No services are passed, so the editor uses the real keyring calls against the mock.
    App app = make_app(base_config(), (dir_ / "config.toml").string());
    main_view::on_key(app, key(KeyCode::Esc));
    ASSERT_EQ(app.screen.mode, Mode::ConfigEditor);
    auto& e = app.screen.config_editor;
    // rfind at position 0 returning 0 means the status starts with the given text; the rest of the
    // message is not checked.
    EXPECT_EQ(e.status.rfind("Keyring error: config error: Failed to load credentials: Platform secure storage "
                             "failure: GetSecret: refused by the test service",
                             0),
              0u)
        << e.status;
    EXPECT_EQ(e.username, "");
    EXPECT_EQ(e.password, "");

    // Only a new password: the stored user name would be lost.
    e.focus = ConfigField::Password;
    // The password field was empty, so it now holds exactly "n3w".
    type(app, "n3w");
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "Keyring error: the stored login could not be read — type both user name and password");
    EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
    // The store still holds the old login, and no file was written.
    EXPECT_EQ(secrets_of(svc.state()), alice_old);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));

    // Both typed: the save goes on and replaces the whole login.
    e.focus = ConfigField::Username;
    // The user name is typed now; the password field still holds "n3w" from the refused attempt.
    type(app, "bob");
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.screen.mode, Mode::Normal) << e.status;
    EXPECT_EQ(app.screen.status_line, "Config saved");
    // Both items now hold the hex of the two halves typed.
    EXPECT_EQ(secrets_of(svc.state()), (std::vector<std::string>{"626f62", "6e3377"}));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "config.toml"));
}

// A save whose file cannot be written changes nothing the running program uses: a live account
// stays blocked, the URL and the debug log stay as they were.
TEST_F(ConfigSave, WriteFailureChangesNothingInMemory) {
    // A plain file where a directory is expected, so creating config.toml beneath it fails.
    std::ofstream(dir_ / "missing-dir-is-a-file") << "x";
    // Both brokers are run, since each has its own save path.
    for (BrokerType broker : {BrokerType::Ibkr, BrokerType::Dxtrade}) {
        SCOPED_TRACE(broker == BrokerType::Ibkr ? "ibkr" : "dxtrade");
        App app = make_app(base_config(), (dir_ / "missing-dir-is-a-file" / "config.toml").string(), empty_login());
        app.services.save_credentials = [](std::string_view, std::string_view) -> Status { return {}; };
        app.session.handle = std::make_shared<FakeHandle>();
        app.app_state.current_account = testing::make_account("LIVE-9", false);
        // A copy of the whole configuration, compared after the failed save.
        const Config before = app.config;
        main_view::on_key(app, key(KeyCode::Esc));
        auto& e = app.screen.config_editor;
        e.broker = broker;
        e.gateway = "h:1";
        e.url = "https://new.example";
        e.account = "LIVE-9";
        e.allow_live = true;
        // A log path that must not be opened when the save fails.
        e.debug_log = (dir_ / "never.log").string();
        editor_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_EQ(e.status.rfind("Save error: config error: ", 0), 0u) << e.status;
        // The whole configuration is unchanged, not only the fields that were edited.
        EXPECT_EQ(app.config, before);
        // The permission still comes from the old configuration, so LIVE-9 stays blocked.
        EXPECT_EQ(trading::live_block(trading_permission(app)),
                  "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "never.log"));
    }
}

// The new login is stored before the file write. When the write fails, the login read earlier is
// stored again, but only if one was read and it differs from the new one.
TEST_F(ConfigSave, WriteFailurePutsThePreviousLoginBack) {
    using Login = std::pair<std::string, std::string>;
    struct Case {
        Result<Login> before;
        std::vector<Login> want_stores;
    } cases[] = {
        {Login{"old-user", "old-pass"}, {{"new-user", "new-pass"}, {"old-user", "old-pass"}}},
        {Login{"new-user", "new-pass"}, {{"new-user", "new-pass"}}},  // nothing changed in the store
        // No login could be read before: there is none to put back.
        {fail(Error::config("Failed to load credentials: none")), {{"new-user", "new-pass"}}},
    };
    // A plain file as the parent of the configuration path, so every write below fails.
    std::ofstream(dir_ / "parent-is-a-file") << "x";
    for (const Case& c : cases) {
        AppServices services;
        // The store answers with this case's login or error.
        services.load_credentials = [&] { return c.before; };
        App app = make_app(base_config(), (dir_ / "parent-is-a-file" / "config.toml").string(), services);
        std::vector<Login> stored;
        app.services.save_credentials = [&](std::string_view u, std::string_view p) -> Status {
            stored.emplace_back(u, p);
            return {};
        };
        app.screen.mode = Mode::ConfigEditor;
        auto& e = app.screen.config_editor;
        e.url = "https://new.example";
        e.username = "new-user";
        e.password = "new-pass";
        // The first store call carries the new login; a second one, when there is one, puts back
        // the old login.
        editor_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_EQ(e.status.rfind("Save error: config error: ", 0), 0u) << e.status;
        EXPECT_EQ(stored, c.want_stores);
    }
}

// The client id is trimmed and parsed as a signed 32-bit number. Empty text, 2147483648 (one past
// the maximum) and trailing letters give no client id, and each replaces the earlier 5 while the
// save still succeeds.
TEST_F(ConfigSave, ClientIdIsASigned32BitNumberOrAbsent) {
    struct Case {
        const char* typed;
        std::optional<int32_t> want;
    } cases[] = {
        {"", std::nullopt},           {" 2001 ", 2001},       {"-7", -7}, {"2147483647", 2147483647},
        {"2147483648", std::nullopt}, {"12ab", std::nullopt},
    };
    for (const auto& c : cases) {
        App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
        app.config.broker.client_id = 5;
        app.screen.config_editor.broker = BrokerType::Ibkr;
        app.screen.config_editor.gateway = "h:1";
        app.screen.config_editor.client_id = c.typed;
        editor_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.status_line, "Config saved") << c.typed;
        EXPECT_EQ(app.config.broker.client_id, c.want) << c.typed;
    }
}

// The log path is trimmed and saved with its "~" kept, and the log is opened at once: a line
// written right after the save lands under logs in the test's home directory.
TEST_F(ConfigSave, DebugLogIsOpenedAtOnceOrDropped) {
    App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
    app.screen.config_editor.broker = BrokerType::Ibkr;
    app.screen.config_editor.gateway = "h:1";
    app.screen.config_editor.debug_log = " ~/logs/debug.log ";
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, "~/logs/debug.log");
    write_debug_line("probe\n");
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\n");
    EXPECT_NE(read(dir_ / "config.toml").find("debug_log = \"~/logs/debug.log\""), std::string::npos);

    // Blank text drops the path from the configuration and from the file, but the log already open
    // keeps receiving lines.
    app.screen.config_editor.debug_log = "  ";
    editor_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
    EXPECT_EQ(read(dir_ / "config.toml").find("debug_log"), std::string::npos);
    write_debug_line("still open\n");  // an open log stays open
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\nstill open\n");
    // Points the process-wide log at /dev/null so later tests do not write into this test's
    // directory.
    init_debug_log("/dev/null");
}

}  // namespace
}  // namespace kelvix::tui
