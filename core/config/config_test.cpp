/*
 * Tests Config end to end. Parse fills every default, ignores unknown keys, accepts positional
 * arrays and one-key tables, and reports faults as located reports with carets under the value.
 * to_toml writes a fixed layout that reads back to the same tree without credentials.
 * default_config_path derives from HOME. Save creates parent folders, follows symlinks, keeps the
 * file mode and leaves the old file whole when a write fails. HomeGuard restores HOME after each
 * test that changes it, and ScratchDir gives each test its own folder.
 */
#include "core/config/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config/toml_write.h"
#include "tests/scratch_dir.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;

// Returns the full report, or "<accepted>", which matches no expected report, so an accepted text
// fails the comparison.
std::string reason_of(std::string_view text) {
    auto c = Config::parse(text);
    if (c) return "<accepted>";
    return c.error().text();
}

// The last line of a report (the reason), without its line feed.
std::string last_line(const std::string& report) {
    std::string r = report;
    // The trailing line feed is dropped first so rfind finds the break before the reason: "a\nb\n"
    // gives "b", and a one-line report comes back whole.
    if (!r.empty() && r.back() == '\n') r.pop_back();
    size_t nl = r.rfind('\n');
    return nl == std::string::npos ? r : r.substr(nl + 1);
}

using testing::ScratchDir;
using testing::slurp;

// Sets or unsets HOME for one test and puts the old value back.
class HomeGuard {
public:
    explicit HomeGuard(const char* value) {
        // The old value is saved before any change; a null value unsets HOME to test having no
        // home at all.
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    // Puts the saved value back, or unsets HOME if it was unset on entry, so no test leaks its
    // HOME into the next.
    ~HomeGuard() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset on entry.
    std::optional<std::string> old_;
};

void spit(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(ConfigRead, OnlyBaseUrlGivesEveryDefault) {
    auto c = Config::parse("[broker]\nbase_url = \"https://demo.example\"\n");
    ASSERT_TRUE(c) << c.error().text();
    // With no broker_type the type is Dxtrade, refresh_ms is 100 and hotkeys are
    // default_hotkeys(); every optional field stays empty.
    EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(c->broker.base_url, "https://demo.example");
    EXPECT_FALSE(c->broker.gateway_address);
    EXPECT_FALSE(c->broker.client_id);
    EXPECT_FALSE(c->account.id);
    EXPECT_FALSE(c->account.allow_live);
    EXPECT_EQ(c->tui.refresh_ms, 100u);
    EXPECT_FALSE(c->tui.debug_log);
    EXPECT_EQ(c->hotkeys, default_hotkeys());
    EXPECT_FALSE(c->theme);
}

TEST(ConfigRead, DefaultHotkeysAreTheSixBindings) {
    // Quantity and price_offset are optional: the close bindings carry neither, and only the sell
    // bindings carry an offset.
    std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(default_hotkeys(), expected);
}

TEST(ConfigRead, EveryFieldAndUnknownKeys) {
    // Unknown keys at every level (stray, colour, nonsense, a whole unknown table, extra in a
    // hotkey) are ignored, not refused. client_id takes the smallest signed 32-bit integer and
    // refresh_ms may be zero.
    auto c = Config::parse(R"(theme = "dark"
stray = 1
[broker]
base_url = "https://x"
broker_type = "ibkr"
gateway_address = "10.0.0.2:4001"
client_id = -2147483648
username = "u"
password = "p"
colour = "red"
[account]
id = "ACC-1"
allow_live = true
[tui]
refresh_ms = 0
debug_log = "~/k.log"
nonsense = [1, 2]
[unknown.table]
x = 1
[[hotkeys]]
key = "F5"
action = "whatever"
quantity = 3
price_offset = -0.5
extra = true
)");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->theme, "dark");
    EXPECT_EQ(c->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c->broker.gateway_address, "10.0.0.2:4001");
    EXPECT_EQ(c->broker.client_id, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(c->broker.username, "u");
    EXPECT_EQ(c->broker.password, "p");
    EXPECT_EQ(c->account.id, "ACC-1");
    EXPECT_TRUE(c->account.allow_live);
    EXPECT_EQ(c->tui.refresh_ms, 0u);
    EXPECT_EQ(c->tui.debug_log, "~/k.log");
    ASSERT_EQ(c->hotkeys.size(), 1u);
    // The integer quantity 3 reads as the float 3.0, and any action text is accepted as is.
    EXPECT_EQ(c->hotkeys[0], (HotkeyBinding{"F5", "whatever", 3.0, -0.5}));
}

// Forms the reader accepts besides standard tables: inline tables, records as arrays of their
// values, broker_type as a one-key table.
TEST(ConfigRead, AlternativeForms) {
    struct Case {
        const char* text;
        BrokerType type;
        std::string base_url;
        std::optional<int32_t> client_id;
        size_t hotkeys;
    };
    // Positional arrays fill fields in order, and trailing optional ones may be left off. For
    // broker, a two-element array sets type and base_url, and in the six-element case the fourth
    // element is client_id. broker_type may also be a table with one key whose value is an empty
    // table or an empty array, inline or as its own header.
    const Case cases[] = {
        {"broker = { base_url = \"u\", broker_type = \"ibkr\" }", BrokerType::Ibkr, "u", {}, 6},
        {"broker = [\"ibkr\", \"u\"]", BrokerType::Ibkr, "u", {}, 6},
        {"broker = [\"dxtrade\", \"u\", \"h:1\", 7, \"name\", \"pw\"]", BrokerType::Dxtrade, "u", 7, 6},
        {"broker = { base_url = \"u\", broker_type = { ibkr = {} } }", BrokerType::Ibkr, "u", {}, 6},
        {"broker = { base_url = \"u\", broker_type = { ibkr = [] } }", BrokerType::Ibkr, "u", {}, 6},
        {"[broker]\nbase_url = \"u\"\n[broker.broker_type]\nibkr = {}\n", BrokerType::Ibkr, "u", {}, 6},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { dxtrade = [] }\n", BrokerType::Dxtrade, "u", {}, 6},
        {"hotkeys = []\n[broker]\nbase_url = \"u\"\n", BrokerType::Dxtrade, "u", {}, 0},
        {"hotkeys = [{ key = \"a\", action = \"limit_buy\" }, [\"b\", \"limit_sell\", 1, 0.5]]\n"
         "[broker]\nbase_url = \"u\"\n",
         BrokerType::Dxtrade,
         "u",
         {},
         2},
        {"account = [\"A\", true]\ntui = [250]\nbroker = { base_url = \"u\" }", BrokerType::Dxtrade, "u", {}, 6},
        {"account = []\ntui = {}\nbroker = { base_url = \"u\" }", BrokerType::Dxtrade, "u", {}, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        auto c = Config::parse(k.text);
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_EQ(c->broker.broker_type, k.type);
        EXPECT_EQ(c->broker.base_url, k.base_url);
        EXPECT_EQ(c->broker.client_id, k.client_id);
        EXPECT_EQ(c->hotkeys.size(), k.hotkeys);
    }
    // Positional order elsewhere: account is id then allow_live, tui is refresh_ms then debug_log,
    // and a hotkey is key, action, quantity, price_offset.
    auto arrays = Config::parse(
        "account = [\"A\", true]\ntui = [250, \"d.log\"]\nbroker = [\"ibkr\", \"u\"]\n"
        "hotkeys = [[\"b\", \"limit_sell\", 1, 0.5]]");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->account.id, "A");
    EXPECT_TRUE(arrays->account.allow_live);
    EXPECT_EQ(arrays->tui.refresh_ms, 250u);
    EXPECT_EQ(arrays->tui.debug_log, "d.log");
    EXPECT_EQ(arrays->hotkeys[0], (HotkeyBinding{"b", "limit_sell", 1.0, 0.5}));
}

TEST(ConfigRead, WholeReports) {
    struct Case {
        const char* text;
        const char* report;
    };
    const Case cases[] = {
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
         "TOML parse error at line 3, column 15\n"
         "  |\n"
         "3 | broker_type = \"IBKR\"\n"
         "  |               ^^^^^^\n"
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr`\n"},
        {"[broker]\nbroker_type = \"ibkr\"\n",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [broker]\n"
         "  | ^^^^^^^^\n"
         "missing field `base_url`\n"},
        {"", "missing field `broker`\n"},
        {"[tui]\nrefresh_ms = 5\n", "missing field `broker`\n"},
        // Columns count characters, not bytes.
        {"[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"é\"\nrefresh_ms = \"é\"\n",
         "TOML parse error at line 5, column 14\n"
         "  |\n"
         "5 | refresh_ms = \"é\"\n"
         "  |              ^^^\n"
         "invalid type: string \"é\", expected an unsigned 64-bit integer\n"},
        // A syntax error from the TOML parser itself, at the place it names.
        {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n",
         "TOML parse error at line 3, column 12\n"
         "  |\n"
         "3 | base_url = \"v\"\n"
         "  |            ^^^\n"
         "Error while parsing key-value pair: cannot redefine existing string 'base_url'\n"},
        {"[broker]\n\tbase_url = 1\n",
         "TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | \tbase_url = 1\n"
         "  | \t           ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"\n\n\n\n\n\n\n\n\n[broker]\nbase_url = 1\n",
         "TOML parse error at line 11, column 12\n"
         "   |\n"
         "11 | base_url = 1\n"
         "   |            ^\n"
         "invalid type: integer `1`, expected a string\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(reason_of(k.text), k.report);
    }
}

TEST(ConfigRead, Reasons) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const std::string b = "[broker]\nbase_url = \"u\"\n";
    // Ranges: client_id must fit a signed 32-bit integer (2147483648 is one past the largest), and
    // refresh_ms an unsigned 64-bit one. quantity must be at most 1000000000 whether written as an
    // integer or a float, so 1e308 and inf are refused. A positional array of the wrong length
    // names the struct's full field count.
    const Case cases[] = {
        {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000",
         "invalid value: integer `3000000000`, expected a signed 32-bit integer"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 2147483648",
         "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
        {"[broker]\nbase_url = \"u\"\nclient_id = \"7\"",
         "invalid type: string \"7\", expected a signed 32-bit integer"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 1.5",
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"",
         "invalid type: string \"yes\", expected a boolean"},
        {"[broker]\nbase_url = \"u\"\n[account]\nid = 12", "invalid type: integer `12`, expected a string"},
        {"[broker]\nbase_url = [\"u\"]", "invalid type: sequence, expected a string"},
        {"[broker]\nbase_url = { a = 1 }", "invalid type: map, expected a string"},
        {"[broker]\nbase_url = 1979-05-27", "invalid type: datetime, expected a string"},
        {"broker = 5", "invalid type: integer `5`, expected struct BrokerConfig"},
        {"broker = \"x\"", "invalid type: string \"x\", expected struct BrokerConfig"},
        {"account = true\n[broker]\nbase_url = \"u\"", "invalid type: boolean `true`, expected struct AccountConfig"},
        {"tui = 1\n[broker]\nbase_url = \"u\"", "invalid type: integer `1`, expected struct TuiConfig"},
        {"theme = 1\n[broker]\nbase_url = \"u\"", "invalid type: integer `1`, expected a string"},
        {"hotkeys = 1\n[broker]\nbase_url = \"u\"", "invalid type: integer `1`, expected a sequence"},
        {"hotkeys = [1]\n[broker]\nbase_url = \"u\"", "invalid type: integer `1`, expected struct HotkeyBinding"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"", "missing field `action`"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"a\"", "missing field `key`"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = \"1\"",
         "invalid type: string \"1\", expected a float"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = 1e308",
         "invalid value: floating point `1e+308`, expected a quantity of at most 1000000000"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = 1000000001",
         "invalid value: integer `1000000001`, expected a quantity of at most 1000000000"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = inf",
         "invalid value: floating point `inf`, expected a quantity of at most 1000000000"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nprice_offset = false",
         "invalid type: boolean `false`, expected a float"},
        {"broker = [\"dxtrade\"]", "invalid length 1, expected struct BrokerConfig with 6 elements"},
        {"broker = []", "invalid length 0, expected struct BrokerConfig with 6 elements"},
        {"broker = [\"dxtrade\", \"u\", \"g\", 1, \"n\", \"p\", \"extra\"]",
         "invalid length 7, expected struct BrokerConfig with 6 elements"},
        {"hotkeys = [[\"a\"]]\n[broker]\nbase_url = \"u\"",
         "invalid length 1, expected struct HotkeyBinding with 4 elements"},
        {"broker = [1, \"u\"]", "wanted string or table"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = 1", "wanted string or table"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"Dxtrade\"",
         "unknown variant `Dxtrade`, expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = {}", "wanted exactly 1 element, found 0 elements"},
        {"[broker]\nbase_url = \"u\"\n[broker.broker_type]\n",
         "expected table with exactly 1 entry, found empty table"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = {}, dxtrade = {} }",
         "wanted exactly 1 element, more than 1 element"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = { a = 1 } }", "expected empty table"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = [1] }", "expected empty array"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = \"x\" }", "expected table, found string"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = 3 }", "expected table, found integer"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = { IBKR = {} }",
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::string report = reason_of(k.text);
        EXPECT_EQ(last_line(report), k.reason) << report;
        // rfind from position 0 tests for a prefix: it returns 0 only when the report begins with
        // the located header.
        EXPECT_EQ(report.rfind("TOML parse error at line ", 0), 0u) << report;
    }
}

// The first fault in the file is the one reported, whatever the key order of the table.
TEST(ConfigRead, FirstFaultInFileOrder) {
    // username comes before broker_type in the file, so its type error is the one reported, not
    // the unknown variant below it.
    std::string r = reason_of("[broker]\nbase_url = \"u\"\nusername = 1\nbroker_type = \"x\"\n");
    EXPECT_EQ(last_line(r), "invalid type: integer `1`, expected a string");
}

// ---------------------------------------------------------------------------------------------

Config full_config() {
    // Every field is set. base_url and theme hold text that needs escaping (quotes, backslash, a
    // line feed), and the credentials are ones the writer leaves out.
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://trade.example/\"q\"\\";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = 2001;
    c.broker.username = "never";
    c.broker.password = "written";
    c.account.id = "ACC 1";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "~/logs/k.log";
    c.hotkeys = {{"Shift+!", "limit_buy", 3.0, std::nullopt}, {"Alt+1", "limit_sell", 1.5, 0.05}};
    c.theme = "dark\n";
    return c;
}

TEST(ConfigSave, ExactLayout) {
    struct Case {
        const char* name;
        Config config;
        const char* text;
    };
    Config defaults;
    defaults.broker.base_url = "https://demo";
    Config empty_keys = defaults;
    empty_keys.hotkeys.clear();
    Config themed_empty = empty_keys;
    themed_empty.theme = "x";
    Config themed = defaults;
    themed.theme = "x";
    // resize(1) keeps the first default binding and drops the other five.
    themed.hotkeys.resize(1);

    // Layout: top-level keys come first (hotkeys = [] for an empty list, then theme), and a blank
    // line goes between tables. Absent optionals are omitted, allow_live is written even when
    // false, floats keep a fraction part, and each hotkey gets its own [[hotkeys]] table.
    const Case cases[] = {
        {"defaults", defaults,
         R"([broker]
broker_type = "dxtrade"
base_url = "https://demo"

[account]
allow_live = false

[tui]
refresh_ms = 100

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)"},
        {"full", full_config(),
         R"(theme = "dark\n"

[broker]
broker_type = "ibkr"
base_url = "https://trade.example/\"q\"\\"
gateway_address = "127.0.0.1:4002"
client_id = 2001

[account]
id = "ACC 1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "~/logs/k.log"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 3.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.5
price_offset = 0.05
)"},
        {"no hotkeys", empty_keys,
         R"(hotkeys = []

[broker]
broker_type = "dxtrade"
base_url = "https://demo"

[account]
allow_live = false

[tui]
refresh_ms = 100
)"},
        {"no hotkeys, theme", themed_empty,
         R"(hotkeys = []
theme = "x"

[broker]
broker_type = "dxtrade"
base_url = "https://demo"

[account]
allow_live = false

[tui]
refresh_ms = 100
)"},
        {"theme", themed,
         R"(theme = "x"

[broker]
broker_type = "dxtrade"
base_url = "https://demo"

[account]
allow_live = false

[tui]
refresh_ms = 100

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto text = k.config.to_toml();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, k.text);
    }
}

TEST(ConfigSave, ReadsBackToTheSameTreeWithoutCredentials) {
    Config c = full_config();
    // A non-ASCII key, a tab and a control character in the action, and a quantity just under the
    // limit exercise escaping and float digits through the round trip.
    c.hotkeys.push_back({"Ctrl+é", "close\tposition\x01", 999999999.5, -1e-7});
    auto text = c.to_toml();
    ASSERT_TRUE(text);
    auto back = Config::parse(*text);
    ASSERT_TRUE(back) << back.error().text() << *text;
    // Credentials are not written, so the expected tree drops them before comparing.
    c.broker.username.reset();
    c.broker.password.reset();
    EXPECT_EQ(*back, c);

    // An empty hotkey list must read back empty rather than as the defaults, which the written
    // hotkeys = [] ensures.
    Config none;
    none.broker.base_url = "u";
    none.hotkeys.clear();
    auto none_back = Config::parse(*none.to_toml());
    ASSERT_TRUE(none_back);
    EXPECT_EQ(*none_back, none);
}

TEST(ConfigSave, IntegerQuantityIsSavedAsFloat) {
    auto c = Config::parse("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = 3\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hotkeys[0].quantity, 3.0);
    // A whole quantity is written with .0 so it reads back as a float.
    EXPECT_NE(c->to_toml()->find("\nquantity = 3.0\n"), std::string::npos);
}

TEST(ConfigSave, FloatNotation) {
    struct Case {
        double value;
        const char* text;
    };
    // Floats are spelled in plain decimal with no exponent: 1e21 becomes 22 digits plus ".0" and
    // 1.5e-7 becomes "0.00000015". Negative zero keeps its sign, and the infinities and NaN use
    // TOML's inf and nan.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.05, "0.05"},
        {-2.0, "-2.0"},
        {-0.0, "-0.0"},
        {1e21, "1000000000000000000000.0"},
        {1.5e-7, "0.00000015"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& k : cases) EXPECT_EQ(toml_text::floating(k.value), k.text);
    EXPECT_EQ(toml_text::floating(std::nan("")), "nan");
    EXPECT_EQ(toml_text::string("a\"b\\c\u00e9\x7f\x1f\r"), "\"a\\\"b\\\\c\u00e9\\u007F\\u001F\\r\"");
}

TEST(ConfigSave, RefreshBeyondTomlIntegersFails) {
    Config c;
    c.broker.base_url = "u";
    // 9223372036854775807 is the largest TOML integer (signed 64-bit) and still serializes; one
    // more cannot, and save then creates no file.
    c.tui.refresh_ms = 9223372036854775807ull;
    EXPECT_TRUE(c.to_toml());
    c.tui.refresh_ms = 9223372036854775808ull;
    ScratchDir dir{"kelvix-config"};
    auto r = c.save(dir / "c.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "config error: Failed to serialize config: out-of-range value for unsigned 64-bit integer type");
    EXPECT_FALSE(fs::exists(dir / "c.toml"));
}

TEST(ConfigPath, DefaultPathFromHome) {
    struct Case {
        const char* home;
        const char* path;
    };
    // A trailing slash in HOME is not doubled, a HOME of "/" gives "/.config/...", and an empty
    // HOME gives a relative path.
    const Case cases[] = {
        {"/home/t", "/home/t/.config/kelvix/config.toml"},
        {"/home/t/", "/home/t/.config/kelvix/config.toml"},
        {"/", "/.config/kelvix/config.toml"},
        {"", ".config/kelvix/config.toml"},
    };
    for (const Case& k : cases) {
        HomeGuard home(k.home);
        auto p = default_config_path();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, k.path);
    }
    // The cast gives the braced list a single element type. An unset HOME and a HOME holding the
    // byte 0xFF both fail with the same error.
    for (const char* bad : {static_cast<const char*>(nullptr), "/home/\xff"}) {
        HomeGuard home(bad);
        auto p = default_config_path();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), "config error: Cannot determine home directory");
    }
}

TEST(ConfigSave, TargetsAndFolders) {
    ScratchDir dir{"kelvix-config"};
    Config c;
    c.broker.base_url = "u";
    const std::string expected = *c.to_toml();
    {
        HomeGuard home(dir.path().c_str());
        // Both nullopt and an empty string mean the default path under HOME. The .config/kelvix
        // folders are removed between the two saves, so the second save must create them again.
        ASSERT_TRUE(c.save(std::nullopt));
        EXPECT_EQ(slurp(dir / ".config/kelvix/config.toml"), expected);
        fs::remove_all(dir / ".config");
        ASSERT_TRUE(c.save(std::string()));
        EXPECT_EQ(slurp(dir / ".config/kelvix/config.toml"), expected);
    }
    {
        HomeGuard home(nullptr);
        auto r = c.save(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "config error: Cannot determine home directory");
    }
    // Missing parent folders at any depth are created.
    ASSERT_TRUE(c.save(dir / "a/b/c/cfg.toml"));
    EXPECT_EQ(slurp(dir / "a/b/c/cfg.toml"), expected);

    spit(dir / "plain", "x");
    // A parent that is a regular file cannot hold a folder. The error names the folder save tried
    // to create, and the file keeps its content.
    auto r = c.save(dir / "plain/sub/cfg.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("Failed to create config directory " + (dir / "plain/sub") + ": ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(slurp(dir / "plain"), "x");

    // A bare file name has no parent folder to create.
    fs::path old = fs::current_path();
    // The working directory is process-wide, so it is restored right after the save, before any
    // assertion can end the test.
    fs::current_path(dir.path());
    auto bare = c.save("bare.toml");
    fs::current_path(old);
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(slurp(dir / "bare.toml"), expected);
}

TEST(ConfigSave, FollowsSymlinkAndKeepsMode) {
    ScratchDir dir{"kelvix-config"};
    fs::create_directories(dir / "real");
    spit(dir / "real/cfg.toml", "old");
    ::chmod((dir / "real/cfg.toml").c_str(), 0640);
    fs::create_symlink("real/cfg.toml", dir / "link.toml");
    Config c;
    c.broker.base_url = "u";
    // Saving through the link writes to its target: the link stays a link, the target keeps its
    // 0640 mode, and the folder holds only the target afterwards.
    ASSERT_TRUE(c.save(dir / "link.toml"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
    EXPECT_EQ(slurp(dir / "real/cfg.toml"), *c.to_toml());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "real/cfg.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

[[noreturn]] void save_with_file_size_limit(const Config& c, const std::string& target) {
    // Runs in the death-test child. With SIGXFSZ ignored, going past the 4096-byte file-size limit
    // makes the write fail with an error instead of killing the process. Exit code 0 means the
    // save failed as wanted, and 1 means it succeeded.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = c.save(target);
    std::fputs(r ? "saved" : r.error().text().c_str(), stderr);
    std::exit(r ? 1 : 0);
}

// A write that fails half-way (here: the file-size limit) leaves the old file as it was. The
// child is a plain fork that writes into this folder: a re-run child would make a folder of its
// own, which its exit would leave behind.
TEST(ConfigSaveDeathTest, FailedWriteLeavesOldFileWhole) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchDir dir{"kelvix-config"};
    const std::string target = dir / "cfg.toml";
    spit(target, "old content\n");
    Config c;
    // A 100000-byte base_url makes the saved text far larger than the child's 4096-byte limit.
    c.broker.base_url = std::string(100000, 'u');
    // The pattern is matched against what the child printed to stderr, which is the save's error
    // text.
    EXPECT_EXIT(save_with_file_size_limit(c, target), ::testing::ExitedWithCode(0),
                "Failed to write .*cfg.toml: File too large");
    // The old content is intact and the target is the folder's only entry, so the failed write
    // left no partial or temporary file.
    EXPECT_EQ(slurp(target), "old content\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The example file shipped beside the program spells out every default.
TEST(ConfigRead, ExampleFileHoldsTheDefaults) {
    // The example file must parse to a default Config. Only base_url is taken from the file, since
    // it has no default, and it must not be empty.
    std::string text = slurp(std::string(KELVIX_SOURCE_DIR) + "/config.example.toml");
    ASSERT_FALSE(text.empty());
    auto c = Config::parse(text);
    ASSERT_TRUE(c) << c.error().text();
    Config expected;
    expected.broker.base_url = c->broker.base_url;
    EXPECT_FALSE(c->broker.base_url.empty());
    EXPECT_EQ(*c, expected);
}

}  // namespace
}  // namespace kelvix
