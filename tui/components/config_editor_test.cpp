#include <gtest/gtest.h>

#include "tests/utf8_locale.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {
namespace {

using OrderEntryPopup = kelvix::testing::Utf8Test;
using AccountSwitchPopup = kelvix::testing::Utf8Test;
using ConfigEditorPopup = kelvix::testing::Utf8Test;

using namespace test_fixtures;

using widgets::Buffer;
using widgets::Color;

// Rows y0..y1 (inclusive) of the picture.
std::string band(const Buffer& b, uint16_t y0, uint16_t y1) {
    std::string s;
    for (uint16_t y = y0; y <= y1; ++y) s += b.row_text(y) + "\n";
    return s;
}

uint16_t col_of(const Buffer& b, uint16_t y, std::string_view needle) {
    const std::string row = b.row_text(y);
    const std::size_t byte = row.find(needle);
    EXPECT_NE(byte, std::string::npos) << needle << " not in: " << row;
    return byte == std::string::npos ? 0 : static_cast<uint16_t>(widgets::text_width(row.substr(0, byte)));
}

App order_entry_app() {
    App app;
    app.mode = Mode::OrderEntry;
    app.order_entry.symbol = "AAPL";
    app.order_entry.qty = "10";
    app.order_entry.price = "10.50";
    app.order_entry.focus = OrderField::Quantity;
    app.order_entry.side = Side::Sell;
    app.app_state.quotes["AAPL"] = quote("AAPL", 10.25, std::nullopt, 10.375);
    return app;
}

TEST_F(OrderEntryPopup, Picture) {
    const Buffer b = draw(order_entry_app(), 100, 20);
    EXPECT_EQ(band(b, 6, 13),
              R"(┌ Posit┌ Order Entry ───────────────────────────────────────────────────────────────────────┐──────┐
│Symbol│  AAPL  Bid 10.25  Last 10.38                                                       │      │
│      │                                                                                    │      │
│      │  Symbol AAPL           Qty 10▌   Price 10.50                                       │      │
└──────│  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND            │──────┘
┌ Order│  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back                          │──────┐
│Symbol│                                                                                    │      │
│      └────────────────────────────────────────────────────────────────────────────────────┘      │
)");
    EXPECT_EQ(b.at(7, 6).fg, Color::Cyan);                     // the box
    EXPECT_EQ(b.at(col_of(b, 7, "AAPL"), 7).fg, Color::Cyan);  // symbol
    EXPECT_EQ(b.at(col_of(b, 7, "10.25"), 7).fg, Color::Green);
    EXPECT_EQ(b.at(col_of(b, 7, "Bid"), 7).fg, Color::Gray);
    EXPECT_EQ(b.at(col_of(b, 9, "10▌"), 9).fg, Color::Black);  // focused field
    EXPECT_EQ(b.at(col_of(b, 9, "10▌"), 9).bg, Color::White);
    EXPECT_EQ(b.at(col_of(b, 9, "AAPL"), 9).fg, Color::White);  // unfocused field
    EXPECT_EQ(b.at(col_of(b, 10, "SELL"), 10).bg, Color::Red);  // chosen side
    EXPECT_EQ(b.at(col_of(b, 10, "BUY"), 10).fg, Color::Gray);  // not chosen, group not focused
    EXPECT_EQ(b.at(col_of(b, 10, "LIMIT"), 10).bg, Color::Yellow);
    EXPECT_EQ(b.at(col_of(b, 10, "DAY"), 10).bg, Color::Blue);
    EXPECT_EQ(b.at(col_of(b, 10, "SEND"), 10).bg, Color::Cyan);
    EXPECT_EQ(b.at(col_of(b, 10, "|"), 10).fg, Color::Gray);
    EXPECT_EQ(b.at(col_of(b, 11, "Tab"), 11).fg, Color::Gray);
}

TEST_F(OrderEntryPopup, EmptySymbolFocusedGroupStatusAndNoQuote) {
    App app = order_entry_app();
    app.order_entry.symbol = "";
    app.order_entry.focus = OrderField::Side;
    app.order_entry.status = "Enter symbol";
    Buffer b = draw(app, 100, 20);
    EXPECT_NE(b.row_text(7).find("│  type a symbol, then Tab to Qty   "), std::string::npos);
    EXPECT_EQ(b.at(col_of(b, 10, "BUY"), 10).fg, Color::White);  // the side group has the focus
    EXPECT_EQ(b.at(col_of(b, 10, "MARKET"), 10).fg, Color::Gray);
    EXPECT_NE(b.row_text(11).find("│  Enter symbol  "), std::string::npos);
    EXPECT_TRUE(b.at(col_of(b, 11, "Enter symbol"), 11).bold);
    app.order_entry.symbol = "ZZZ";
    b = draw(app, 100, 20);
    EXPECT_NE(b.row_text(7).find("│  ZZZ  no quote yet   "), std::string::npos);
}

TEST_F(OrderEntryPopup, NarrowTerminalTakesFourColumnsLess) {
    const Buffer b = draw(order_entry_app(), 40, 14);
    EXPECT_EQ(band(b, 3, 10), R"(│ ┌ Order Entry ─────────────────────┐ │
└─│  AAPL  Bid 10.25  Last 10.38     │─┘
  │                                  │a…
┌ │  Symbol AAPL           Qty 10▌   │─┐
│S│  Side  BUY | SELL     Type  LIMIT│ │
└─│  Tab:next field   ←→ Space:toggle│─┘
┌ │                                  │─┐
│S└──────────────────────────────────┘ │
)");
}

// The popup's quote line is cut at its box like the main one at the screen's edge: with a
// mark, so the last figure never reads as a shorter price.
TEST_F(OrderEntryPopup, LongQuoteLineEndsInAMark) {
    App app = order_entry_app();
    app.order_entry.symbol = "ESZ6-CME-FUT";
    app.app_state.quotes["ESZ6-CME-FUT"] = quote("ESZ6-CME-FUT", 6172.75, 6173.0, 6172.84);
    EXPECT_EQ(band(draw(app, 60, 15), 3, 4), R"(│ ┌ Order Entry ─────────────────────────────────────────┐ │
└─│  ESZ6-CME-FUT  Bid 6172.75  Ask 6173.00  Last 6172.84│─┘
)");
    const Buffer narrow = draw(app, 50, 15);
    EXPECT_EQ(band(narrow, 3, 4), R"(│ ┌ Order Entry ───────────────────────────────┐ │
└─│  ESZ6-CME-FUT  Bid 6172.75  Ask 6173.00  L…│─┘
)");
    EXPECT_EQ(narrow.at(col_of(narrow, 4, "…"), 4).fg, Color::Gray);  // the cut label's colour
}

App accounts_app() {
    App app;
    app.mode = Mode::AccountSwitch;
    app.app_state.accounts = {account("1001", "PAPER-1", true), account("1002", "LIVE-2", false), account("1003")};
    app.app_state.current_account = app.app_state.accounts[0];
    app.account_picker.selected = 1;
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

App config_app() {
    App app;
    app.mode = Mode::ConfigEditor;
    ConfigEditor& ed = app.config_editor;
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
    ConfigEditor& ed = app.config_editor;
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
