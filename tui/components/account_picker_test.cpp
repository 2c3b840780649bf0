#include "tui/components/account_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_broker.h"
#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/test_app.h"
#include "tui/components/test_context.h"
#include "tui/screen_modes.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using namespace test_app;
using namespace test_fixtures;

using AccountSwitchPopup = kelvix::testing::Utf8Test;

using widgets::Buffer;
using widgets::Color;

// The picker with its own state and a fake record around it, on a session with three accounts.
struct SwitchFixture : test_context::FakeRecord {
    AccountPicker picker;
    SwitchFixture() {
        Account live = testing::make_account("LIVE1");
        Account paper = testing::make_account("PAPER1");
        paper.paper_money = true;
        Account old = testing::make_account("OLD");
        old.paper_money = true;
        state.accounts = {old, live, paper};
        state.current_account = old;
    }
    KeyOutcome press(const KeyEvent& k) {
        Context ctx = context();
        return account_picker::on_key(picker, ctx, k);
    }
    bool open() {
        Context ctx = context();
        return account_picker::open(picker, ctx);
    }
    // What each pass of the loop does after the account list changed.
    void follow() { account_picker::follow_accounts(picker, state.accounts); }
};

TEST(AccountSwitch, PickerWrapsBothWays) {
    SwitchFixture t;
    t.press(key(KeyCode::Up));
    EXPECT_EQ(t.picker.selected, 2u);
    t.press(ch(U'j'));
    EXPECT_EQ(t.picker.selected, 0u);
    t.press(ch(U'k'));
    EXPECT_EQ(t.picker.selected, 2u);
    EXPECT_EQ(t.press(ch(U'q')), KeyOutcome::Close);
    EXPECT_EQ(t.press(key(KeyCode::Esc)), KeyOutcome::Close);
}

TEST(AccountSwitch, OpensOnTheCurrentAccount) {
    SwitchFixture t;
    t.state.current_account = testing::make_account("PAPER1", true);
    t.picker.selected = 0;
    EXPECT_TRUE(t.open());
    EXPECT_EQ(t.picker.selected, 2u);
    EXPECT_EQ(t.picker.account_id, "PAPER1");
    t.state.accounts.clear();
    EXPECT_FALSE(t.open());
    EXPECT_EQ(t.status_line, "No accounts available");
}

TEST(AccountSwitch, LiveAccountIsBlockedWithoutPermission) {
    SwitchFixture t;
    t.picker.selected = 1;
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);  // the picker stays open
    EXPECT_EQ(t.status_line, "Blocked: LIVE1 is a live account (enable allow_live to trade live)");
    EXPECT_TRUE(t.h->switches.empty());
    t.config.account.allow_live = true;
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Close);
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
}

// The session switches (tui/session_test.cpp); the picker closes once the switch was asked for,
// whatever its answer, and says nothing without a session.
TEST(AccountSwitch, EnterAsksTheSessionToSwitchAndCloses) {
    SwitchFixture t;
    t.picker.selected = 2;
    t.h->switch_reply = fail(Error::http("denied"));
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Close);
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"PAPER1"});
    EXPECT_EQ(t.status_line, "");

    SwitchFixture idle;
    idle.connection = Connection::Disconnected;
    idle.picker.selected = 2;
    EXPECT_EQ(idle.press(key(KeyCode::Enter)), KeyOutcome::Done);
    EXPECT_TRUE(idle.h->switches.empty());
    EXPECT_EQ(idle.status_line, "");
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
        t.config.account.allow_live = c.allow_live;
        t.open();
        t.press(key(KeyCode::Down));
        t.press(key(KeyCode::Down));
        ASSERT_EQ(t.picker.selected, 2u);
        t.state.accounts = c.pushed;
        t.follow();
        EXPECT_EQ(t.picker.selected, c.row);
        EXPECT_EQ(t.press(key(KeyCode::Enter)), c.switches.empty() ? KeyOutcome::Done : KeyOutcome::Close);
        EXPECT_EQ(t.h->switches, c.switches);
        // A switch the session says itself ("Switching to …", tui/session_test.cpp).
        if (c.switches.empty()) {
            EXPECT_EQ(t.status_line, c.status);
        }
    }
}

// Once its account has gone, the cursor refuses until it is moved, then takes the account it is
// moved to; an account that comes back before that gets the cursor back.
TEST(AccountSwitch, AGoneAccountRefusesUntilTheCursorMoves) {
    SwitchFixture t;
    t.config.account.allow_live = true;
    const Account old = testing::make_account("OLD", true), live = testing::make_account("LIVE1"),
                  paper = testing::make_account("PAPER1", true);
    t.open();
    t.press(key(KeyCode::Up));  // PAPER1, the last row
    t.state.accounts = {old, live};
    t.follow();
    t.press(key(KeyCode::Enter));
    t.press(key(KeyCode::Enter));
    EXPECT_TRUE(t.h->switches.empty());
    EXPECT_EQ(t.status_line, "Account PAPER1 is no longer in the list");

    t.state.accounts = {paper, old, live};
    t.follow();
    EXPECT_EQ(t.picker.selected, 0u);
    t.state.accounts = {old, live, paper};
    t.follow();
    EXPECT_EQ(t.picker.selected, 2u);
    t.state.accounts = {old, live};
    t.follow();
    t.press(ch(U'j'));  // from the first row to LIVE1
    t.state.accounts = {live, old};
    t.follow();
    t.press(key(KeyCode::Enter));
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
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
    // As the loop hands the keys on: a on the main view, then Down in the picker.
    main_view::on_key(app, ch(U'a'));
    ASSERT_EQ(app.screen.mode, Mode::AccountSwitch);
    mode_entry(Mode::AccountSwitch).on_key(app, key(KeyCode::Down));  // 1002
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
