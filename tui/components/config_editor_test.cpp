#include "tui/components/config_editor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fake_broker.h"
#include "tests/keyring/keyring_fixture.h"
#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/main_view.h"
#include "tui/components/test_app.h"
#include "core/process/debug_log.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using namespace test_app;
using namespace test_fixtures;

using ConfigEditorPopup = kelvix::testing::Utf8Test;

using widgets::Buffer;
using widgets::Color;

TEST(ConfigEditorForm, FocusCyclesDifferPerBroker) {
    struct Case {
        BrokerType broker;
        bool back;
        std::vector<int> cycle;
    } cases[] = {
        {BrokerType::Dxtrade, false, {0, 1, 2, 3, 6, 7, 8, 0}},
        {BrokerType::Ibkr, false, {0, 4, 5, 6, 7, 8, 0}},
        {BrokerType::Dxtrade, true, {0, 8, 7, 6, 3, 2, 1, 0}},
        {BrokerType::Ibkr, true, {0, 8, 7, 6, 5, 4, 0}},
    };
    for (const auto& c : cases) {
        App app;
        app.screen.config_editor.broker = c.broker;
        std::vector<int> seen{static_cast<int>(app.screen.config_editor.focus)};
        for (size_t i = 1; i < c.cycle.size(); ++i) {
            app.screen.config_editor.status = "old";
            config_editor::on_key(app, key(KeyCode::Tab, c.back ? MOD_SHIFT : MOD_NONE));
            seen.push_back(static_cast<int>(app.screen.config_editor.focus));
            EXPECT_EQ(app.screen.config_editor.status, "");
        }
        EXPECT_EQ(seen, c.cycle);
    }
}

TEST(ConfigEditorForm, KeysPerField) {
    App app;
    auto& e = app.screen.config_editor;
    config_editor::on_key(app, ch(U' '));
    EXPECT_EQ(e.broker, BrokerType::Ibkr);
    config_editor::on_key(app, ch(U'x'));
    config_editor::on_key(app, key(KeyCode::Right));
    EXPECT_EQ(e.broker, BrokerType::Dxtrade);
    e.focus = ConfigField::ClientId;
    for (char32_t c : {U'1', U' ', U'a', U'2', U'-'}) config_editor::on_key(app, ch(c));
    EXPECT_EQ(e.client_id, "12");
    e.focus = ConfigField::Url;
    for (char32_t c : {U'h', U' ', U'é'}) config_editor::on_key(app, ch(c));
    EXPECT_EQ(e.url, "h é");
    config_editor::on_key(app, key(KeyCode::Backspace));
    EXPECT_EQ(e.url, "h ");
    e.focus = ConfigField::AllowLive;
    config_editor::on_key(app, ch(U' '));
    EXPECT_TRUE(e.allow_live);
    config_editor::on_key(app, key(KeyCode::Backspace));
    config_editor::on_key(app, key(KeyCode::Up));
    EXPECT_TRUE(e.allow_live);
    app.screen.mode = Mode::ConfigEditor;
    config_editor::on_key(app, key(KeyCode::Esc));
    EXPECT_EQ(app.screen.mode, Mode::Normal);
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

    Error none = Error::config(
        "Failed to load credentials: No matching entry found in secure storage — No credentials saved. Open "
        "Settings and enter your broker username/password.");
    auto fresh = ConfigEditor::from_config(Config{}, fail(none));
    EXPECT_EQ(fresh.credentials_error, std::nullopt);
    EXPECT_EQ(fresh.status, "");
    EXPECT_EQ(fresh.username, "");
}

Config base_config() {
    Config c;
    c.broker.base_url = "https://old.example";
    c.tui.refresh_ms = 250;
    c.hotkeys = {{"Shift+B", "limit_buy", 100.0, 0.05}};
    c.theme = "dark";
    return c;
}

using ConfigSave = TempHome;

AppServices empty_login() {
    AppServices s;
    s.load_credentials = [] { return Result<std::pair<std::string, std::string>>({"", ""}); };
    return s;
}

AppServices login_failing(Error e) {
    AppServices s;
    s.load_credentials = [e] { return Result<std::pair<std::string, std::string>>(fail(e)); };
    return s;
}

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
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "Gateway address is required");
    e.gateway = " 127.0.0.1:4002 ";
    e.client_id = "99999999999";  // does not fit: saved without a client id
    e.account = "  ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.screen.mode, Mode::Normal);
    EXPECT_EQ(app.screen.status_line, "Config saved");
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
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".config" / "kelvix" / "config.toml"));
}

TEST_F(ConfigSave, DxtradeStoresTheLoginThenWrites) {
    App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
    std::vector<std::pair<std::string, std::string>> stored;
    app.services.save_credentials = [&](std::string_view u, std::string_view p) -> Status {
        stored.emplace_back(u, p);
        return {};
    };
    app.session.handle = std::make_shared<FakeHandle>();
    auto& e = app.screen.config_editor;
    e.url = "";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "URL is required");
    e.url = " https://new.example ";
    e.account = " ACC1 ";
    e.allow_live = true;
    config_editor::on_key(app, key(KeyCode::Enter));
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
    Error locked = Error::config(
        "Failed to load credentials: The secret store is locked — Check that your OS keyring "
        "service is running.");
    const std::string refused = "Keyring error: the stored login could not be read — type both user name and password";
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
        App app = make_app(base_config(), (dir_ / "config.toml").string(), login_failing(locked));
        int stores = 0;
        app.services.save_credentials = [&](std::string_view, std::string_view) -> Status {
            ++stores;
            return fail(Error::config("Failed to save username to keyring: nope"));
        };
        app.screen.mode = Mode::ConfigEditor;
        auto& e = app.screen.config_editor;
        EXPECT_EQ(e.status, "Keyring error: " + locked.to_string());
        e.focus = ConfigField::Username;
        for (char k : std::string_view(c.username)) config_editor::on_key(app, ch(static_cast<unsigned char>(k)));
        e.focus = ConfigField::Password;
        for (char k : std::string_view(c.password)) config_editor::on_key(app, ch(static_cast<unsigned char>(k)));
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(stores, c.stores);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
        EXPECT_EQ(app.config.broker.base_url, "https://old.example");  // nothing changed
    }
}

// The editor's own calls to a Secret Service on a private bus (run-with-keyring.sh mock) that
// holds a login but fails every read of a secret.
class ConfigEditorKeyring : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        if (kelvix::testing::keyring_session() != "mock")
            GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh mock (private bus without activation)";
    }
    static nlohmann::json stored(std::string_view entry, std::string_view secret) {
        std::string hex;
        for (unsigned char c : secret) hex += fmt::format("{:02x}", c);
        return {{"attrs", {{"service", "kelvix"}, {"username", entry}, {"target", "default"}}}, {"secret_hex", hex}};
    }
    static std::vector<std::string> secrets_of(const nlohmann::json& state) {
        std::vector<std::string> out;
        for (const auto& item : state["collections"][0]["items"]) out.push_back(item["secret_hex"]);
        return out;
    }
    void type(App& app, std::string_view text) {
        for (char c : text) config_editor::on_key(app, ch(static_cast<unsigned char>(c)));
    }
};

TEST_F(ConfigEditorKeyring, UnreadableLoginIsKeptUntilBothHalvesAreTyped) {
    kelvix::testing::MockSecretService svc(
        {{"MOCK_FAIL", "GetSecret"},
         {"MOCK_ITEMS", nlohmann::json::array({stored("username", "alice"), stored("password", "old")}).dump()}});
    ASSERT_TRUE(svc.ready());
    const std::vector<std::string> alice_old{"616c696365", "6f6c64"};
    ASSERT_EQ(secrets_of(svc.state()), alice_old);

    App app = make_app(base_config(), (dir_ / "config.toml").string());
    main_view::on_key(app, key(KeyCode::Esc));
    ASSERT_EQ(app.screen.mode, Mode::ConfigEditor);
    auto& e = app.screen.config_editor;
    EXPECT_EQ(e.status.rfind("Keyring error: config error: Failed to load credentials: Platform secure storage "
                             "failure: GetSecret: refused by the test service",
                             0),
              0u)
        << e.status;
    EXPECT_EQ(e.username, "");
    EXPECT_EQ(e.password, "");

    // Only a new password: the stored user name would be lost.
    e.focus = ConfigField::Password;
    type(app, "n3w");
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "Keyring error: the stored login could not be read — type both user name and password");
    EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
    EXPECT_EQ(secrets_of(svc.state()), alice_old);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));

    // Both typed: the save goes on and replaces the whole login.
    e.focus = ConfigField::Username;
    type(app, "bob");
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.screen.mode, Mode::Normal) << e.status;
    EXPECT_EQ(app.screen.status_line, "Config saved");
    EXPECT_EQ(secrets_of(svc.state()), (std::vector<std::string>{"626f62", "6e3377"}));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "config.toml"));
}

// A save whose file cannot be written changes nothing the running program uses: a live account
// stays blocked, the URL and the debug log stay as they were.
TEST_F(ConfigSave, WriteFailureChangesNothingInMemory) {
    std::ofstream(dir_ / "missing-dir-is-a-file") << "x";
    for (BrokerType broker : {BrokerType::Ibkr, BrokerType::Dxtrade}) {
        SCOPED_TRACE(broker == BrokerType::Ibkr ? "ibkr" : "dxtrade");
        App app = make_app(base_config(), (dir_ / "missing-dir-is-a-file" / "config.toml").string(), empty_login());
        app.services.save_credentials = [](std::string_view, std::string_view) -> Status { return {}; };
        app.session.handle = std::make_shared<FakeHandle>();
        app.app_state.current_account = testing::make_account("LIVE-9", false);
        const Config before = app.config;
        main_view::on_key(app, key(KeyCode::Esc));
        auto& e = app.screen.config_editor;
        e.broker = broker;
        e.gateway = "h:1";
        e.url = "https://new.example";
        e.account = "LIVE-9";
        e.allow_live = true;
        e.debug_log = (dir_ / "never.log").string();
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_EQ(e.status.rfind("Save error: config error: ", 0), 0u) << e.status;
        EXPECT_EQ(app.config, before);
        EXPECT_EQ(trading::live_block(trading_permission(app)),
                  "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "never.log"));
    }
}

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
    std::ofstream(dir_ / "parent-is-a-file") << "x";
    for (const Case& c : cases) {
        AppServices services;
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
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);
        EXPECT_EQ(e.status.rfind("Save error: config error: ", 0), 0u) << e.status;
        EXPECT_EQ(stored, c.want_stores);
    }
}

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
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.screen.status_line, "Config saved") << c.typed;
        EXPECT_EQ(app.config.broker.client_id, c.want) << c.typed;
    }
}

TEST_F(ConfigSave, DebugLogIsOpenedAtOnceOrDropped) {
    App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
    app.screen.config_editor.broker = BrokerType::Ibkr;
    app.screen.config_editor.gateway = "h:1";
    app.screen.config_editor.debug_log = " ~/logs/debug.log ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, "~/logs/debug.log");
    write_debug_line("probe\n");
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\n");
    EXPECT_NE(read(dir_ / "config.toml").find("debug_log = \"~/logs/debug.log\""), std::string::npos);

    app.screen.config_editor.debug_log = "  ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
    EXPECT_EQ(read(dir_ / "config.toml").find("debug_log"), std::string::npos);
    write_debug_line("still open\n");  // an open log stays open
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\nstill open\n");
    init_debug_log("/dev/null");
}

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
    EXPECT_EQ(b.at(col_of(b, 6, "dxTrade"), 6).bg, Color::Cyan);   // chosen broker
    EXPECT_EQ(b.at(col_of(b, 6, "IBKR"), 6).fg, Color::DarkGray);  // broker field not focused
    EXPECT_EQ(b.at(col_of(b, 6, "|"), 6).fg, Color::DarkGray);
    EXPECT_EQ(b.at(col_of(b, 6, "Broker"), 6).fg, Color::Gray);
    EXPECT_EQ(b.at(col_of(b, 9, "trader▌"), 9).bg, Color::White);  // focused row
    EXPECT_EQ(b.at(col_of(b, 9, "trader▌"), 9).fg, Color::Black);
    EXPECT_EQ(b.at(col_of(b, 8, "https"), 8).fg, Color::White);
    EXPECT_EQ(b.at(col_of(b, 12, "optional"), 12).fg, Color::DarkGray);
    EXPECT_EQ(b.at(col_of(b, 13, "No"), 13).bg, Color::Cyan);  // allow live: No chosen
    EXPECT_EQ(b.at(col_of(b, 13, "Yes"), 13).fg, Color::DarkGray);
}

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
    EXPECT_EQ(b.at(col_of(b, 13, "No"), 13).fg, Color::White);  // the allow-live field has the focus
    EXPECT_TRUE(b.at(col_of(b, 16, "Gateway address"), 16).bold);
    EXPECT_EQ(b.at(col_of(b, 16, "Gateway address"), 16).fg, Color::White);
}

}  // namespace
}  // namespace kelvix::tui
