/*
 * Tests the configuration editor in two ways. The key tests drive its own state inside a fake
 * record. They cover Tab order per broker, typing and toggling per field, building the form from a
 * configuration, and what Enter hands to the fake session. The picture tests draw a whole App in
 * ConfigEditor mode and check the popup cell by cell.
 */
#include "tui/components/config_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/test_app.h"
#include "tui/components/test_context.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using namespace test_app;
using namespace test_fixtures;

using ConfigEditorPopup = kelvix::testing::Utf8Test;

using widgets::Buffer;
using widgets::Color;

// The editor with its own state and a fake record around it.
struct Editor : test_context::FakeRecord {
    ConfigEditor e;
    // Each press builds a fresh Context from the record, so config or session changes made between
    // presses reach the next key.
    KeyOutcome press(const KeyEvent& k) {
        Context ctx = context();
        return config_editor::on_key(e, ctx, k);
    }
};

TEST(ConfigEditorForm, FocusCyclesDifferPerBroker) {
    struct Case {
        BrokerType broker;
        bool back;
        // The cycle holds ConfigField values as ints (Broker 0 … DebugLog 8). DXtrade skips 4 and
        // 5, IBKR skips 1 to 3, and each walk ends back on 0 after wrapping once.
        std::vector<int> cycle;
    } cases[] = {
        {BrokerType::Dxtrade, false, {0, 1, 2, 3, 6, 7, 8, 0}},
        {BrokerType::Ibkr, false, {0, 4, 5, 6, 7, 8, 0}},
        {BrokerType::Dxtrade, true, {0, 8, 7, 6, 3, 2, 1, 0}},
        {BrokerType::Ibkr, true, {0, 8, 7, 6, 5, 4, 0}},
    };
    for (const auto& c : cases) {
        Editor app;
        app.e.broker = c.broker;
        std::vector<int> seen{static_cast<int>(app.e.focus)};
        for (size_t i = 1; i < c.cycle.size(); ++i) {
            // Set before every Tab to show that next_field clears the editor's line.
            app.e.status = "old";
            app.press(key(KeyCode::Tab, c.back ? MOD_SHIFT : MOD_NONE));
            seen.push_back(static_cast<int>(app.e.focus));
            EXPECT_EQ(app.e.status, "");
        }
        EXPECT_EQ(seen, c.cycle);
    }
}

TEST(ConfigEditorForm, KeysPerField) {
    Editor app;
    auto& e = app.e;
    // The focus starts on Broker, so Space flips DXtrade to IBKR. The x is then swallowed because
    // a choice takes no text, and Right flips back.
    app.press(ch(U' '));
    EXPECT_EQ(e.broker, BrokerType::Ibkr);
    app.press(ch(U'x'));
    app.press(key(KeyCode::Right));
    EXPECT_EQ(e.broker, BrokerType::Dxtrade);
    e.focus = ConfigField::ClientId;
    // Only the digits pass digit_char, so space, a and minus are dropped and "12" remains.
    for (char32_t c : {U'1', U' ', U'a', U'2', U'-'}) app.press(ch(c));
    EXPECT_EQ(e.client_id, "12");
    e.focus = ConfigField::Url;
    // In a text field Space is typed as text. The é is several bytes, yet the Backspace below
    // removes it whole, leaving "h ".
    for (char32_t c : {U'h', U' ', U'é'}) app.press(ch(c));
    EXPECT_EQ(e.url, "h é");
    app.press(key(KeyCode::Backspace));
    EXPECT_EQ(e.url, "h ");
    e.focus = ConfigField::AllowLive;
    app.press(ch(U' '));
    EXPECT_TRUE(e.allow_live);
    // On a choice Backspace finds no text field and Up has no row in the table, so allow_live
    // stays on.
    app.press(key(KeyCode::Backspace));
    app.press(key(KeyCode::Up));
    EXPECT_TRUE(e.allow_live);
    EXPECT_EQ(app.press(key(KeyCode::Esc)), KeyOutcome::Close);
    // Esc closes without calling save_config.
    EXPECT_TRUE(app.session.saves.empty());
}

TEST(ConfigEditorForm, FromConfig) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://x";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = -7;
    c.account.id = "U1";
    c.account.allow_live = true;
    c.tui.debug_log = "~/d.log";
    // from_config copies every field whatever the broker, so an IBKR form still carries the URL.
    auto e = ConfigEditor::from_config(c, std::pair<std::string, std::string>{"user", "pw"});
    EXPECT_EQ(e.url, "https://x");
    EXPECT_EQ(e.gateway, "127.0.0.1:4002");
    EXPECT_EQ(e.client_id, "-7");
    EXPECT_EQ(e.account, "U1");
    EXPECT_EQ(e.debug_log, "~/d.log");
    EXPECT_EQ(e.username, "user");
    EXPECT_EQ(e.password, "pw");
    EXPECT_EQ(e.broker, BrokerType::Ibkr);
    EXPECT_TRUE(e.allow_live);
    EXPECT_EQ(e.status, "");

    // This text contains the store's no-entry wording, so it counts as a first run: no
    // credentials_error and no status.
    Error none = Error::config(
        "Failed to load credentials: No matching entry found in secure storage — No credentials saved. Open "
        "Settings and enter your broker username/password.");
    auto fresh = ConfigEditor::from_config(Config{}, fail(none));
    EXPECT_EQ(fresh.credentials_error, std::nullopt);
    EXPECT_EQ(fresh.status, "");
    EXPECT_EQ(fresh.username, "");
}

// The session saves (tui/session_test.cpp): the editor hands it the settings on a copy of the
// running configuration, trimmed, with the login for DXtrade, and closes once they are saved.
TEST(ConfigEditorForm, EnterHandsTheSettingsToTheSession) {
    Editor t;
    t.config.broker.base_url = "https://old.example";
    t.config.tui.refresh_ms = 250;
    t.config.hotkeys = {{"Shift+B", "limit_buy", 100.0, 0.05}};
    t.e.broker = BrokerType::Ibkr;
    // With IBKR and no gateway, settings_of refuses before the session is asked, so nothing is
    // saved yet.
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);
    EXPECT_EQ(t.e.status, "Gateway address is required");
    t.e.gateway = " 127.0.0.1:4002 ";
    // 99999999999 is above the int32 range, so from_chars reports out of range and parse_i32 gives
    // nullopt.
    t.e.client_id = "99999999999";  // does not fit: saved without a client id
    // Trimmed to empty, so the account id is saved as absent.
    t.e.account = "  ";
    t.e.debug_log = " ~/d.log ";
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Close);
    ASSERT_EQ(t.session.saves.size(), 1u);
    const Config& ibkr = t.session.saves[0].first;
    EXPECT_EQ(ibkr.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(ibkr.broker.gateway_address, "127.0.0.1:4002");
    EXPECT_EQ(ibkr.broker.client_id, std::nullopt);
    // The IBKR branch clears the URL taken from the running copy.
    EXPECT_EQ(ibkr.broker.base_url, "");
    EXPECT_EQ(ibkr.account.id, std::nullopt);
    EXPECT_EQ(ibkr.tui.debug_log, "~/d.log");
    EXPECT_EQ(ibkr.tui.refresh_ms, 250u);  // what the editor does not show stays as it runs
    EXPECT_EQ(ibkr.hotkeys, t.config.hotkeys);
    EXPECT_EQ(t.session.saves[0].second, std::nullopt);          // no login for Interactive Brokers
    EXPECT_EQ(t.config.broker.base_url, "https://old.example");  // the running one is the session's to change

    t.e.broker = BrokerType::Dxtrade;
    t.e.url = "";
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);
    EXPECT_EQ(t.e.status, "URL is required");
    t.e.url = " https://new.example ";
    t.e.account = " ACC1 ";
    t.e.allow_live = true;
    // The fake session answers the save with this text. save() shows it on the editor's line and
    // stays open, but the save was still recorded, hence two saves.
    t.session.save_reply = "Save error: config error: disk full";
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);  // a failed save stays open
    EXPECT_EQ(t.e.status, "Save error: config error: disk full");
    ASSERT_EQ(t.session.saves.size(), 2u);
    const Config& dx = t.session.saves[1].first;
    EXPECT_EQ(dx.broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(dx.broker.base_url, "https://new.example");
    EXPECT_EQ(dx.broker.gateway_address, std::nullopt);
    EXPECT_EQ(dx.account.id, "ACC1");
    EXPECT_TRUE(dx.account.allow_live);
    EXPECT_EQ(t.session.saves[1].second, (Login{"", ""}));  // empty texts are stored too

    // A login the store could not read is replaced only whole.
    t.session.save_reply.reset();
    // With a store error and only the user name typed, settings_of refuses before save_config.
    // Adding the password lets the third save through.
    t.e.credentials_error = "locked";
    t.e.username = "new-user";
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);
    EXPECT_EQ(t.e.status, "Keyring error: the stored login could not be read — type both user name and password");
    EXPECT_EQ(t.session.saves.size(), 2u);
    t.e.password = "new-pass";
    EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Close);
    ASSERT_EQ(t.session.saves.size(), 3u);
    EXPECT_EQ(t.session.saves[2].second, (Login{"new-user", "new-pass"}));
}

// A DXtrade form focused on Username, shown as the ConfigEditor popup.
App config_app() {
    App app;
    app.screen.mode = Mode::ConfigEditor;
    ConfigEditor& ed = app.screen.config_editor;
    ed.url = "https://demo.example.com";
    ed.username = "trader";
    ed.password = "sécret";  // 7 bytes
    ed.account = "1001";
    ed.focus = ConfigField::Username;
    return app;
}

TEST_F(ConfigEditorPopup, DxtradePicture) {
    // At 80×24 the popup is min(80, 66) = 66 wide and 16 high. The password shows seven stars
    // because render counts bytes, not characters.
    const Buffer b = draw(config_app(), 80, 24);
    EXPECT_EQ(band(b, 4, 19), R"(└──────┌ Configuration ─────────────────────────────────────────────────┐──────┘
  navig│                                                                │s      
┌ Posit│  Broker     dxTrade  |  IBKR    ←→/Space:toggle                │──────┐
│Symbol│                                                                │      │
│      │  URL       https://demo.example.com                            │      │
│      │  Username  trader▌                                             │      │
│      │  Password  *******                                             │      │
│      │                                                                │      │
└──────│  Account   1001                                        optional│──────┘
┌ Order│  Allow live No   |  Yes                                        │──────┐
│Symbol│  Debug log                                             empty = │      │
│      │                                                                │      │
│      │  Tab:next field   Enter:save   Esc:cancel                      │      │
│      │                                                                │      │
│      │                                                                │      │
│      └────────────────────────────────────────────────────────────────┘      │
)");
    // The chosen broker is cyan. With the focus elsewhere the other choice and the bar are dark
    // gray.
    EXPECT_EQ(b.at(col_of(b, 6, "dxTrade"), 6).bg, Color::Cyan);   // chosen broker
    EXPECT_EQ(b.at(col_of(b, 6, "IBKR"), 6).fg, Color::DarkGray);  // broker field not focused
    EXPECT_EQ(b.at(col_of(b, 6, "|"), 6).fg, Color::DarkGray);
    EXPECT_EQ(b.at(col_of(b, 6, "Broker"), 6).fg, Color::Gray);
    // The focused field is drawn as its text plus ▌ in black on white. The others are padded to 42
    // and drawn white.
    EXPECT_EQ(b.at(col_of(b, 9, "trader▌"), 9).bg, Color::White);  // focused row
    EXPECT_EQ(b.at(col_of(b, 9, "trader▌"), 9).fg, Color::Black);
    EXPECT_EQ(b.at(col_of(b, 8, "https"), 8).fg, Color::White);
    // The inner width is 64. The account line is 12 + 42 + 10 = 64, an exact fit. The debug line
    // needs 12 + 42 + 13 = 67, so "empty = off" is cut to "empty = ".
    EXPECT_EQ(b.at(col_of(b, 12, "optional"), 12).fg, Color::DarkGray);
    EXPECT_EQ(b.at(col_of(b, 13, "No"), 13).bg, Color::Cyan);  // allow live: No chosen
    EXPECT_EQ(b.at(col_of(b, 13, "Yes"), 13).fg, Color::DarkGray);
}

// On IBKR the gateway and client id take the first two lines and the third stays blank. A status
// replaces the legend in bold white.
TEST_F(ConfigEditorPopup, IbkrFieldsAndStatus) {
    App app = config_app();
    ConfigEditor& ed = app.screen.config_editor;
    ed.broker = BrokerType::Ibkr;
    ed.gateway = "127.0.0.1:4002";
    ed.client_id = "7";
    ed.allow_live = true;
    ed.focus = ConfigField::AllowLive;
    ed.status = "Gateway address is required";
    const Buffer b = draw(app, 80, 24);
    EXPECT_EQ(band(b, 8, 16), R"(│      │  Gateway   127.0.0.1:4002                                      │      │
│      │  Client ID 7                                                   │      │
│      │                                                                │      │
│      │                                                                │      │
└──────│  Account   1001                                        optional│──────┘
┌ Order│  Allow live No   |  Yes                                        │──────┐
│Symbol│  Debug log                                             empty = │      │
│      │                                                                │      │
│      │  Gateway address is required                                   │      │
)");
    EXPECT_EQ(b.at(col_of(b, 6, "IBKR"), 6).bg, Color::Cyan);
    EXPECT_EQ(b.at(col_of(b, 13, "Yes"), 13).bg, Color::Cyan);
    // The focus on allow_live draws the unchosen No in white instead of dark gray.
    EXPECT_EQ(b.at(col_of(b, 13, "No"), 13).fg, Color::White);  // the allow-live field has the focus
    EXPECT_TRUE(b.at(col_of(b, 16, "Gateway address"), 16).bold);
    EXPECT_EQ(b.at(col_of(b, 16, "Gateway address"), 16).fg, Color::White);
}

}  // namespace
}  // namespace kelvix::tui
