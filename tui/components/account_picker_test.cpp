#include "tui/components/account_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_broker.h"
#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/main_view.h"
#include "tui/components/test_app.h"
#include "core/process/debug_log.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using testing::make_order;
using namespace test_app;
using namespace test_fixtures;

using AccountSwitchPopup = kelvix::testing::Utf8Test;

using widgets::Buffer;
using widgets::Color;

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

TEST(AccountSwitch, PickerWrapsBothWays) {
    SwitchFixture t;
    account_picker::on_key(t.app, key(KeyCode::Up));
    EXPECT_EQ(t.app.screen.account_picker.selected, 2u);
    account_picker::on_key(t.app, ch(U'j'));
    EXPECT_EQ(t.app.screen.account_picker.selected, 0u);
    account_picker::on_key(t.app, ch(U'k'));
    EXPECT_EQ(t.app.screen.account_picker.selected, 2u);
    account_picker::on_key(t.app, ch(U'q'));
    EXPECT_EQ(t.app.screen.mode, Mode::Normal);
}

TEST(AccountSwitch, LiveAccountIsBlockedWithoutPermission) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 1;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Blocked: LIVE1 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(t.app.screen.mode, Mode::AccountSwitch);
    EXPECT_TRUE(t.h->switches.empty());
    EXPECT_FALSE(t.app.screen.discard_input);  // nothing blocked the screen
    t.app.config.account.allow_live = true;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
}

TEST(AccountSwitch, SuccessMovesTheStateAtOnce) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switching to PAPER1");
    EXPECT_EQ(t.app.screen.mode, Mode::Normal);
    EXPECT_TRUE(t.app.screen.discard_input);  // keys typed during the switch aimed at the old account
    EXPECT_EQ(t.app.app_state.current_account_id(), "PAPER1");
    EXPECT_TRUE(t.app.session_orders.empty());
    t.app.sync_session_orders();  // the old account's orders do not come back
    EXPECT_TRUE(t.app.session_orders.empty());
    EXPECT_EQ(t.h->history.size(), 1u);
}

TEST(AccountSwitch, FailureClosesThePopupAndKeepsTheOrders) {
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    t.h->switch_reply = fail(Error::http("denied"));
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switch error: HTTP error: denied");
    EXPECT_EQ(t.app.screen.mode, Mode::Normal);
    EXPECT_TRUE(t.app.screen.discard_input);
    EXPECT_EQ(t.app.session_orders.size(), 1u);
    EXPECT_TRUE(t.h->history.empty());
}

// The platform sends the account list whole whenever it changes, also while the picker is open;
// each pass of the loop then puts the cursor back on the account it was moved to.
TEST(AccountSwitch, EnterSwitchesToTheAccountTheCursorWasMovedTo) {
    const Account old = testing::make_account("OLD", true), live = testing::make_account("LIVE1"),
                  paper = testing::make_account("PAPER1", true), other = testing::make_account("OTHER", true);
    struct Case {
        const char* name;
        bool allow_live;
        std::vector<Account> pushed;  // the list that arrives with the cursor on PAPER1
        size_t row;                   // where the cursor is then
        std::vector<std::string> switches;
        std::string status;
    } cases[] = {
        {"moved down", false, {other, old, live, paper}, 3, {"PAPER1"}, "Switching to PAPER1"},
        {"moved up", true, {paper, live, old}, 0, {"PAPER1"}, "Switching to PAPER1"},
        {"left the list", true, {old, live}, 0, {}, "Account PAPER1 is no longer in the list"},
        {"list emptied", true, {}, 0, {}, "Account PAPER1 is no longer in the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchFixture t;
        t.app.config.account.allow_live = c.allow_live;
        account_picker::open(t.app);
        account_picker::on_key(t.app, key(KeyCode::Down));
        account_picker::on_key(t.app, key(KeyCode::Down));
        ASSERT_EQ(t.app.screen.account_picker.selected, 2u);
        t.app.app_state.accounts = c.pushed;
        clamp_selections(t.app);
        EXPECT_EQ(t.app.screen.account_picker.selected, c.row);
        account_picker::on_key(t.app, key(KeyCode::Enter));
        EXPECT_EQ(t.h->switches, c.switches);
        EXPECT_EQ(t.app.screen.status_line, c.status);
        EXPECT_EQ(t.app.screen.mode, c.switches.empty() ? Mode::AccountSwitch : Mode::Normal);
    }
}

// Once its account has gone, the cursor refuses until it is moved, then takes the account it is
// moved to; an account that comes back before that gets the cursor back.
TEST(AccountSwitch, AGoneAccountRefusesUntilTheCursorMoves) {
    SwitchFixture t;
    t.app.config.account.allow_live = true;
    const Account old = testing::make_account("OLD", true), live = testing::make_account("LIVE1"),
                  paper = testing::make_account("PAPER1", true);
    account_picker::open(t.app);
    account_picker::on_key(t.app, key(KeyCode::Up));  // PAPER1, the last row
    t.app.app_state.accounts = {old, live};
    clamp_selections(t.app);
    account_picker::on_key(t.app, key(KeyCode::Enter));
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_TRUE(t.h->switches.empty());
    EXPECT_EQ(t.app.screen.status_line, "Account PAPER1 is no longer in the list");

    t.app.app_state.accounts = {paper, old, live};
    clamp_selections(t.app);
    EXPECT_EQ(t.app.screen.account_picker.selected, 0u);
    t.app.app_state.accounts = {old, live, paper};
    clamp_selections(t.app);
    EXPECT_EQ(t.app.screen.account_picker.selected, 2u);
    t.app.app_state.accounts = {old, live};
    clamp_selections(t.app);
    account_picker::on_key(t.app, ch(U'j'));  // from the first row to LIVE1
    t.app.app_state.accounts = {live, old};
    clamp_selections(t.app);
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
}

using AccountSwitchLog = TempHome;

TEST_F(AccountSwitchLog, FailedHistoryAfterASwitchGoesToTheDebugLog) {
    init_debug_log((dir_ / "d.log").string());
    SwitchFixture t;
    t.app.screen.account_picker.selected = 2;
    t.h->history_reply = fail(Error::http("later"));
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.screen.status_line, "Switching to PAPER1");
    EXPECT_EQ(read(dir_ / "d.log"), "request_order_history after switch failed: HTTP error: later\n");
    init_debug_log("/dev/null");
}

App accounts_app() {
    App app;
    app.screen.mode = Mode::AccountSwitch;
    app.app_state.accounts = {account("1001", "PAPER-1", true), account("1002", "LIVE-2", false), account("1003")};
    app.app_state.current_account = app.app_state.accounts[0];
    app.screen.account_picker.selected = 1;
    return app;
}

TEST_F(AccountSwitchPopup, Picture) {
    const Buffer b = draw(accounts_app(), 80, 20);
    EXPECT_EQ(band(b, 6, 12), R"(┌ Positions (0)┌ Switch Account ────────────────────────────────┐──────────────┐
│Symbol        │● 1001 · PAPER-1 · PAPER                        │              │
│              │  1002 · LIVE-2 · LIVE                          │              │
│              │  1003 · 1003 · LIVE                            │              │
└──────────────│                                                │──────────────┘
┌ Orders (0) ──│ ↑↓:select  Enter:switch  Esc:cancel            │──────────────┐
│Symbol Side Ty└────────────────────────────────────────────────┘              │
)");
    // The current account is bold white, the picked one black on cyan across the box, others white.
    EXPECT_EQ(b.at(16, 7).fg, Color::White);
    EXPECT_TRUE(b.at(16, 7).bold);
    for (uint16_t x = 16; x < 64; ++x) {
        EXPECT_EQ(b.at(x, 8).bg, Color::Cyan) << x;
        EXPECT_EQ(b.at(x, 8).fg, Color::Black) << x;
    }
    EXPECT_TRUE(b.at(18, 8).bold);
    EXPECT_FALSE(b.at(18, 9).bold);
    EXPECT_EQ(b.at(18, 9).fg, Color::White);
    EXPECT_EQ(b.at(17, 11).fg, Color::Gray);
}

// The bar stays on the account the cursor was moved to when the list comes back in another
// order, and goes to the first row when that account has left it.
TEST_F(AccountSwitchPopup, TheBarFollowsItsAccount) {
    App app = accounts_app();
    app.screen.account_picker = {};
    app.session.handle = std::make_shared<testing::FakeHandle>();
    account_picker::open(app);
    account_picker::on_key(app, key(KeyCode::Down));  // 1002
    app.app_state.accounts = {account("1003"), account("1001", "PAPER-1", true), account("1002", "LIVE-2", false)};
    clamp_selections(app);
    Buffer b = draw(app, 80, 20);
    EXPECT_EQ(band(b, 7, 9), R"(│Symbol        │  1003 · 1003 · LIVE                            │              │
│              │● 1001 · PAPER-1 · PAPER                        │              │
│              │  1002 · LIVE-2 · LIVE                          │              │
)");
    EXPECT_EQ(b.at(16, 9).bg, Color::Cyan);
    EXPECT_NE(b.at(16, 7).bg, Color::Cyan);

    app.app_state.accounts = {account("1003"), account("1001", "PAPER-1", true)};
    clamp_selections(app);
    b = draw(app, 80, 20);
    EXPECT_EQ(band(b, 7, 9), R"(│Symbol        ┌ Switch Account ────────────────────────────────┐              │
│              │  1003 · 1003 · LIVE                            │              │
│              │● 1001 · PAPER-1 · PAPER                        │              │
)");
    EXPECT_EQ(b.at(16, 8).bg, Color::Cyan);
    EXPECT_NE(b.at(16, 9).bg, Color::Cyan);
}

TEST_F(AccountSwitchPopup, NarrowAndShortTerminalsShowWhatFits) {
    App app = accounts_app();
    for (int i = 4; i <= 9; ++i) app.app_state.accounts.push_back(account("100" + std::to_string(i)));
    // 40 columns: the popup is 40 wide; 10 rows: only 7 account lines fit above the footer.
    const Buffer b = draw(app, 40, 10);
    EXPECT_EQ(b.to_string(), R"(┌ Switch Account ──────────────────────┐
│● 1001 · PAPER-1 · PAPER              │
│  1002 · LIVE-2 · LIVE                │
│  1003 · 1003 · LIVE                  │
│  1004 · 1004 · LIVE                  │
│  1005 · 1005 · LIVE                  │
│  1006 · 1006 · LIVE                  │
│  1007 · 1007 · LIVE                  │
│ ↑↓:select  Enter:switch  Esc:cancel  │
└──────────────────────────────────────┘)");
}

}  // namespace
}  // namespace kelvix::tui
