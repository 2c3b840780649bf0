#include "tui/components/order_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fake_broker.h"
#include "tui/app.h"
#include "tui/components/account_picker.h"
#include "tui/components/config_editor.h"
#include "tui/debug_log.h"

namespace kelvix::tui {
namespace {

using testing::FakeHandle;
using testing::make_order;
using testing::make_position;

KeyEvent key(KeyCode c, uint8_t mods = MOD_NONE) { return KeyEvent{c, 0, mods, 0}; }
KeyEvent ch(char32_t c, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::Char, c, mods, 0}; }

struct Connected {
    App app;
    std::shared_ptr<FakeHandle> h = std::make_shared<FakeHandle>();
    Connected() { app.handle = h; }
    void quote(std::string sym, std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
        PriceQuote q;
        q.symbol = sym;
        q.bid = bid;
        q.ask = ask;
        q.last = last;
        app.app_state.quotes[sym] = q;
    }
    void type(std::string_view text) {
        for (char c : text) order_form::on_key(app, ch(static_cast<unsigned char>(c)));
    }
};

TEST(FormText, NumbersAreReadWhole) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"10", 10.0},          {".5", 0.5},           {" 2.25 ", 2.25},        {"0", std::nullopt},
        {".", std::nullopt},   {"", std::nullopt},    {"1.2.3", std::nullopt}, {"1e5", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"-1", std::nullopt},    {"5x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_positive_number(c.text), c.want) << c.text;
    // Beyond the double range: refused, never infinity.
    EXPECT_EQ(parse_positive_number("1" + std::string(400, '0')), std::nullopt);
}

TEST(FormText, SymbolsAreTrimmedOfUnicodeSpaceAndUpperCased) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  aapl\t", "AAPL"},           {"\u3000msft\u00a0", "MSFT"},  // ideographic space, no-break space
        {"\u2007brk.b\u202f", "BRK.B"},                                // figure space, narrow no-break space
        {"\u200bx", "\u200bX"},                                        // a zero-width space is no white space
        {"straße", "STRASSE"},          {"éa", "ÉA"},
        {"\u00a0\u00a0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(trim_unicode_space(c.in)), c.want) << c.in;
}

TEST(OrderEntry, OpensOnTheSelectedRowOrTheActiveSymbol) {
    Connected t;
    t.quote("AAPL", 10.0, 10.5, 10.2);
    t.app.app_state.positions = {make_position("p", "AAPL", 1), Position{}};
    t.app.main_view.positions_state.selected = 0;
    open_order_entry(t.app, Side::Sell);
    EXPECT_EQ(t.app.mode, Mode::OrderEntry);
    EXPECT_EQ(t.app.order_entry.symbol, "AAPL");
    EXPECT_EQ(t.app.order_entry.focus, OrderField::Quantity);
    EXPECT_EQ(t.app.order_entry.price, "10.00");  // the bid for a sell
    ASSERT_EQ(t.h->subscriptions.size(), 1u);
    EXPECT_EQ(t.h->subscriptions[0], std::vector<std::string>{"AAPL"});

    t.app.main_view.positions_state.selected = 1;  // a position without a symbol
    t.app.active_symbol = "MSFT";
    open_order_entry(t.app, Side::Buy);
    EXPECT_EQ(t.app.order_entry.symbol, "MSFT");
    EXPECT_EQ(t.app.order_entry.price, "");

    t.app.main_view.orders_focused = true;
    t.app.session_orders.upsert("1", make_order("1", "TSLA", "2026-01-01T10:00:00Z"));
    t.app.main_view.orders_state.selected = 0;
    open_order_entry(t.app, Side::Buy);
    EXPECT_EQ(t.app.order_entry.symbol, "TSLA");

    App idle;
    open_order_entry(idle, Side::Buy);
    EXPECT_EQ(idle.status_line, "Not connected — press c to connect");
    EXPECT_EQ(idle.mode, Mode::Normal);
}

TEST(OrderEntry, KeysPerField) {
    Connected t;
    t.app.mode = Mode::OrderEntry;
    t.type("ab-1 ");
    EXPECT_EQ(t.app.order_entry.symbol, "AB-1 ");  // letters upper-cased, the rest as typed
    order_form::on_key(t.app, key(KeyCode::Backspace));
    order_form::on_key(t.app, key(KeyCode::Tab));
    t.type("-1a.5");
    EXPECT_EQ(t.app.order_entry.qty, "1.5");
    order_form::on_key(t.app, key(KeyCode::Tab));
    t.type("x2.25");
    EXPECT_EQ(t.app.order_entry.price, "2.25");
    order_form::on_key(t.app, key(KeyCode::Tab));
    t.type(" ");
    EXPECT_EQ(t.app.order_entry.side, Side::Sell);
    EXPECT_EQ(t.app.order_entry.price, "2.25");  // a typed price stays when the side flips
    order_form::on_key(t.app, key(KeyCode::Tab));
    order_form::on_key(t.app, key(KeyCode::Right));
    EXPECT_EQ(t.app.order_entry.order_type, OrderType::Market);
    order_form::on_key(t.app, key(KeyCode::Tab));
    order_form::on_key(t.app, key(KeyCode::Left));
    EXPECT_EQ(t.app.order_entry.tif, TimeInForce::Gtc);
    order_form::on_key(t.app, key(KeyCode::Tab));
    EXPECT_EQ(t.app.order_entry.focus, OrderField::Symbol);
    order_form::on_key(t.app, key(KeyCode::Tab, MOD_SHIFT));
    EXPECT_EQ(t.app.order_entry.focus, OrderField::TimeInForce);
    order_form::on_key(t.app, key(KeyCode::BackTab));  // many terminals' Shift+Tab: does nothing
    order_form::on_key(t.app, key(KeyCode::Up));
    EXPECT_EQ(t.app.order_entry.focus, OrderField::TimeInForce);
    order_form::on_key(t.app, key(KeyCode::Esc));
    EXPECT_EQ(t.app.mode, Mode::Normal);
    EXPECT_EQ(t.app.order_entry.qty, "1.5");  // Esc keeps the contents
}

TEST(OrderEntry, TabFromTheSymbolSubscribesAndAClearedPriceRefills) {
    Connected t;
    t.quote("AAPL", 10.0, 10.5, std::nullopt);
    t.type("aapl");
    EXPECT_EQ(t.app.order_entry.price, "10.50");  // the ask for a buy, as soon as a quote exists
    order_form::on_key(t.app, key(KeyCode::Tab));
    ASSERT_EQ(t.h->subscriptions.size(), 1u);
    EXPECT_EQ(t.h->subscriptions[0], std::vector<std::string>{"AAPL"});
    order_form::on_key(t.app, key(KeyCode::Tab));
    for (int i = 0; i < 5; ++i) order_form::on_key(t.app, key(KeyCode::Backspace));
    EXPECT_EQ(t.app.order_entry.price, "10.50");
}

TEST(OrderEntry, AutomaticPriceFollowsTheSymbolUntilTyped) {
    Connected t;
    t.quote("A", 1.0, 1.25, std::nullopt);
    t.quote("AB", 50.0, 50.75, std::nullopt);
    t.type("a");
    EXPECT_EQ(t.app.order_entry.price, "1.25");
    t.type("b");
    EXPECT_EQ(t.app.order_entry.price, "50.75");
    t.type("c");  // no quote for ABC: the price of AB must not stay
    EXPECT_EQ(t.app.order_entry.price, "");
    order_form::on_key(t.app, key(KeyCode::Backspace));
    EXPECT_EQ(t.app.order_entry.price, "50.75");
    order_form::on_key(t.app, key(KeyCode::Tab));
    order_form::on_key(t.app, key(KeyCode::Tab));
    t.type("9");
    order_form::on_key(t.app, key(KeyCode::Tab, MOD_SHIFT));
    order_form::on_key(t.app, key(KeyCode::Tab, MOD_SHIFT));
    order_form::on_key(t.app, key(KeyCode::Backspace));  // symbol A: a typed price is the user's
    EXPECT_EQ(t.app.order_entry.price, "50.759");
}

TEST(OrderEntry, SendValidatesAndSends) {
    struct Case {
        const char* symbol;
        const char* qty;
        const char* price;
        OrderType type;
        const char* want;
    } cases[] = {
        {" \u3000 ", "1", "1", OrderType::Limit, "Enter symbol"},
        {"aapl", "0", "1", OrderType::Limit, "Enter valid quantity"},
        {"aapl", ".", "1", OrderType::Limit, "Enter valid quantity"},
        {"aapl", "1", "", OrderType::Limit, "Enter valid price"},
        {"aapl", "1", "0.00", OrderType::Limit, "Enter valid price"},
        {"aapl", ".5", "", OrderType::Market, "Sent: OK"},
        {"\u00a0éa ", "2", "3.5", OrderType::Limit, "Sent: OK"},
    };
    for (const auto& c : cases) {
        Connected t;
        t.app.mode = Mode::OrderEntry;
        t.app.order_entry.symbol = c.symbol;
        t.app.order_entry.qty = c.qty;
        t.app.order_entry.price = c.price;
        t.app.order_entry.order_type = c.type;
        order_form::on_key(t.app, key(KeyCode::Enter));
        EXPECT_EQ(t.app.order_entry.status, c.want) << c.symbol << "/" << c.qty << "/" << c.price;
        EXPECT_EQ(t.app.mode, Mode::OrderEntry);
        EXPECT_EQ(t.h->placed.size(), std::string(c.want) == "Sent: OK" ? 1u : 0u);
    }
}

TEST(OrderEntry, PlaceOrderArgumentsAndTwoSends) {
    Connected t;
    auto& f = t.app.order_entry;
    f.symbol = "éa";
    f.qty = "2";
    f.price = "9.99";
    f.side = Side::Sell;
    f.tif = TimeInForce::Gtc;
    order_form::on_key(t.app, key(KeyCode::Enter));
    f.order_type = OrderType::Market;
    t.h->place_reply = fail(Error::http("rejected"));
    order_form::on_key(t.app, key(KeyCode::Enter));
    ASSERT_EQ(t.h->placed.size(), 2u);
    const auto& a = t.h->placed[0];
    EXPECT_EQ(a.symbol, "ÉA");
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.order_type, "LIMIT");
    EXPECT_EQ(a.quantity, 2.0);
    EXPECT_EQ(a.limit_price, 9.99);
    EXPECT_EQ(a.stop_price, std::nullopt);
    EXPECT_EQ(a.tif, "GTC");
    EXPECT_EQ(a.position_effect, std::nullopt);
    EXPECT_EQ(t.h->placed[1].order_type, "MARKET");
    EXPECT_EQ(t.h->placed[1].limit_price, std::nullopt);  // a market order sends no price
    EXPECT_EQ(f.status, "Error: HTTP error: rejected");
    EXPECT_TRUE(t.app.discard_input);

    App idle;
    idle.order_entry.symbol = "X";
    order_form::on_key(idle, key(KeyCode::Enter));
    EXPECT_EQ(idle.order_entry.status, "Not connected");
}

struct SwitchFixture : Connected {
    SwitchFixture() {
        app.mode = Mode::AccountSwitch;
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
    EXPECT_EQ(t.app.account_picker.selected, 2u);
    account_picker::on_key(t.app, ch(U'j'));
    EXPECT_EQ(t.app.account_picker.selected, 0u);
    account_picker::on_key(t.app, ch(U'k'));
    EXPECT_EQ(t.app.account_picker.selected, 2u);
    account_picker::on_key(t.app, ch(U'q'));
    EXPECT_EQ(t.app.mode, Mode::Normal);
}

TEST(AccountSwitch, LiveAccountIsBlockedWithoutPermission) {
    SwitchFixture t;
    t.app.account_picker.selected = 1;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.status_line, "Blocked: LIVE1 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(t.app.mode, Mode::AccountSwitch);
    EXPECT_TRUE(t.h->switches.empty());
    t.app.config.account.allow_live = true;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.h->switches, std::vector<std::string>{"LIVE1"});
}

TEST(AccountSwitch, SuccessMovesTheStateAtOnce) {
    SwitchFixture t;
    t.app.account_picker.selected = 2;
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.status_line, "Switching to PAPER1");
    EXPECT_EQ(t.app.mode, Mode::Normal);
    EXPECT_EQ(t.app.app_state.current_account_id(), "PAPER1");
    EXPECT_TRUE(t.app.session_orders.empty());
    t.app.sync_session_orders();  // the old account's orders do not come back
    EXPECT_TRUE(t.app.session_orders.empty());
    EXPECT_EQ(t.h->history.size(), 1u);
}

TEST(AccountSwitch, FailureClosesThePopupAndKeepsTheOrders) {
    SwitchFixture t;
    t.app.account_picker.selected = 2;
    t.h->switch_reply = fail(Error::http("denied"));
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.status_line, "Switch error: HTTP error: denied");
    EXPECT_EQ(t.app.mode, Mode::Normal);
    EXPECT_EQ(t.app.session_orders.size(), 1u);
    EXPECT_TRUE(t.h->history.empty());
}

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
        app.config_editor.broker = c.broker;
        std::vector<int> seen{static_cast<int>(app.config_editor.focus)};
        for (size_t i = 1; i < c.cycle.size(); ++i) {
            app.config_editor.status = "old";
            config_editor::on_key(app, key(KeyCode::Tab, c.back ? MOD_SHIFT : MOD_NONE));
            seen.push_back(static_cast<int>(app.config_editor.focus));
            EXPECT_EQ(app.config_editor.status, "");
        }
        EXPECT_EQ(seen, c.cycle);
    }
}

TEST(ConfigEditorForm, KeysPerField) {
    App app;
    auto& e = app.config_editor;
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
    app.mode = Mode::ConfigEditor;
    config_editor::on_key(app, key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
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

// A temporary folder standing in for HOME, so nothing touches the real configuration.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("kelvix-forms-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("HOME");
        if (old) old_home_ = old;
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
    std::optional<std::string> old_home_;
};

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
    app.mode = Mode::ConfigEditor;
    auto& e = app.config_editor;
    e.broker = BrokerType::Ibkr;
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "Gateway address is required");
    e.gateway = " 127.0.0.1:4002 ";
    e.client_id = "99999999999";  // does not fit: saved without a client id
    e.account = "  ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status_line, "Config saved");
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
    app.handle = std::make_shared<FakeHandle>();
    auto& e = app.config_editor;
    e.url = "";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(e.status, "URL is required");
    e.url = " https://new.example ";
    e.account = " ACC1 ";
    e.allow_live = true;
    config_editor::on_key(app, key(KeyCode::Enter));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], std::make_pair(std::string(), std::string()));  // empty texts are stored too
    EXPECT_EQ(app.status_line, "Config saved — reconnect to apply");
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

TEST_F(ConfigSave, KeyringFailuresStopTheSave) {
    Error locked = Error::config(
        "Failed to load credentials: The secret store is locked — Check that your OS keyring "
        "service is running.");
    App app = make_app(base_config(), (dir_ / "config.toml").string(), login_failing(locked));
    int stores = 0;
    app.services.save_credentials = [&](std::string_view, std::string_view) -> Status {
        ++stores;
        return fail(Error::config("Failed to save username to keyring: nope"));
    };
    auto& e = app.config_editor;
    EXPECT_EQ(e.status, "Keyring error: " + locked.to_string());
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(stores, 0);  // the real login stays in the store
    EXPECT_EQ(e.status, "Keyring error: " + locked.to_string());
    e.focus = ConfigField::Username;
    config_editor::on_key(app, ch(U'u'));
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(stores, 1);
    EXPECT_EQ(e.status, "Keyring error: config error: Failed to save username to keyring: nope");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
    EXPECT_EQ(app.config.broker.base_url, "https://old.example");  // nothing changed
}

TEST_F(ConfigSave, WriteFailureKeepsThePopupOpen) {
    App app = make_app(base_config(), (dir_ / "missing-dir-is-a-file" / "config.toml").string(), empty_login());
    std::ofstream(dir_ / "missing-dir-is-a-file") << "x";
    app.mode = Mode::ConfigEditor;
    app.config_editor.broker = BrokerType::Ibkr;
    app.config_editor.gateway = "h:1";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::ConfigEditor);
    EXPECT_EQ(app.config_editor.status.rfind("Save error: config error: ", 0), 0u) << app.config_editor.status;
    EXPECT_EQ(app.config.broker.broker_type, BrokerType::Ibkr);  // the changes stay in memory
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
        app.mode = Mode::ConfigEditor;
        auto& e = app.config_editor;
        e.url = "https://new.example";
        e.username = "new-user";
        e.password = "new-pass";
        e.credentials_edited = true;
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.mode, Mode::ConfigEditor);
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
        app.config_editor.broker = BrokerType::Ibkr;
        app.config_editor.gateway = "h:1";
        app.config_editor.client_id = c.typed;
        config_editor::on_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.status_line, "Config saved") << c.typed;
        EXPECT_EQ(app.config.broker.client_id, c.want) << c.typed;
    }
}

TEST_F(ConfigSave, DebugLogIsOpenedAtOnceOrDropped) {
    App app = make_app(base_config(), (dir_ / "config.toml").string(), empty_login());
    app.config_editor.broker = BrokerType::Ibkr;
    app.config_editor.gateway = "h:1";
    app.config_editor.debug_log = " ~/logs/debug.log ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, "~/logs/debug.log");
    write_debug_line("probe\n");
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\n");
    EXPECT_NE(read(dir_ / "config.toml").find("debug_log = \"~/logs/debug.log\""), std::string::npos);

    app.config_editor.debug_log = "  ";
    config_editor::on_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
    EXPECT_EQ(read(dir_ / "config.toml").find("debug_log"), std::string::npos);
    write_debug_line("still open\n");  // an open log stays open
    EXPECT_EQ(read(dir_ / "logs" / "debug.log"), "probe\nstill open\n");
    init_debug_log("/dev/null");
}

TEST_F(ConfigSave, FailedHistoryAfterASwitchGoesToTheDebugLog) {
    init_debug_log((dir_ / "d.log").string());
    SwitchFixture t;
    t.app.account_picker.selected = 2;
    t.h->history_reply = fail(Error::http("later"));
    account_picker::on_key(t.app, key(KeyCode::Enter));
    EXPECT_EQ(t.app.status_line, "Switching to PAPER1");
    EXPECT_EQ(read(dir_ / "d.log"), "request_order_history after switch failed: HTTP error: later\n");
    init_debug_log("/dev/null");
}

}  // namespace
}  // namespace kelvix::tui
