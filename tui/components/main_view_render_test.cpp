// The main screen drawn into fixed-size buffers: header, account summary, quote line, both
// tables and the bottom bar, and the keys that depend on what the last frame showed.
#include "tui/components/main_view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "tests/fake_broker.h"
#include "tests/utf8_locale.h"
#include "kelvix/version.h"
#include "tui/screen_modes.h"
#include "tui/screens/test_fixtures.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {
namespace {

using MainViewDrawing = kelvix::testing::Utf8Test;

using namespace test_fixtures;

using widgets::Buffer;
using widgets::Color;

// The column where `needle` starts in row `y`, counted in cells.
uint16_t find_col(const Buffer& b, uint16_t y, std::string_view needle) {
    // Row text is UTF-8 bytes, so the match is found as a byte offset first and then turned into a
    // cell count.
    const std::string row = b.row_text(y);
    const std::size_t byte = row.find(needle);
    // A missing needle fails the test here and prints the whole row, so the failure can be read
    // without a debugger.
    EXPECT_NE(byte, std::string::npos) << needle << " not in row " << y << ": " << row;
    // Returning 0 keeps the caller's later `b.at(...)` inside the buffer after a failed search, so
    // only one clear failure is reported.
    if (byte == std::string::npos) return 0;
    // Box-drawing characters take three bytes but one cell. In "│AAPL", for example, AAPL starts
    // at byte 3 and the width of the 3-byte prefix puts it at column 1.
    return static_cast<uint16_t>(widgets::text_width(row.substr(0, byte)));
}

TEST_F(MainViewDrawing, DisconnectedWithoutAccount) {
    App app;
    // A default App has no session handle and no account, so every summary figure falls back to
    // "--" and the bottom bar offers only connect, config and quit.
    const Buffer b = draw(app, 100, 20);
    EXPECT_EQ(b.to_string(),
              R"( dxTrade   press c to connect   DISCONNECTED                                                        
┌──────────────────────────────────────────────────────────────────────────────────────────────────┐
│  Equity --     BP --     Open P&L --                                                             │
│  Day RPL --     Margin --                                                                        │
└──────────────────────────────────────────────────────────────────────────────────────────────────┘
  navigate to a position or order — that symbol becomes active for hotkeys                          
┌ Positions (0) — Tab:switch ──────────────────────────────────────────────────────────────────────┐
│Symbol                     Qty            Cost               Cost Basis                           │
│                                                                                                  │
│                                                                                                  │
└──────────────────────────────────────────────────────────────────────────────────────────────────┘
┌ Orders (0) ──────────────────────────────────────────────────────────────────────────────────────┐
│Symbol   Side   Type   Qty    Limit   Fill    P&L      Status     Time                            │
│                                                                                                  │
│                                                                                                  │
│                                                                                                  │
│                                                                                                  │
│                                                                                                  │
└──────────────────────────────────────────────────────────────────────────────────────────────────┘
 c:connect  Esc:config  q:quit                                                  v)" +
                  std::string(kVersionText) + R"( )");
    // Colours fixed by the screen's design.
    EXPECT_EQ(b.at(1, 0).fg, Color::Black);
    // Column 1 of row 0 is the first letter of the broker name, inside the header's highlighted
    // title.
    EXPECT_EQ(b.at(1, 0).bg, Color::Cyan);
    EXPECT_TRUE(b.at(1, 0).bold);
    const uint16_t badge = find_col(b, 0, "DISCONNECTED");
    EXPECT_EQ(b.at(badge, 0).fg, Color::White);
    EXPECT_EQ(b.at(badge, 0).bg, Color::Red);
    // The hint "press c to connect" sits between the title and the badge and keeps the plain white
    // of header text.
    EXPECT_EQ(b.at(find_col(b, 0, "press"), 0).fg, Color::White);
    EXPECT_EQ(b.at(0, 1).fg, Color::Gray);                      // summary box
    // The first "--" in row 2 belongs to Equity, the leftmost figure, so this checks the equity
    // placeholder and not the P&L one.
    EXPECT_EQ(b.at(find_col(b, 2, "--"), 2).fg, Color::White);  // equity "--" stays white
    // "P&L " is four cells wide, so +4 lands on the first dash of the Open P&L placeholder. It is
    // drawn dark gray, unlike equity's white "--".
    EXPECT_EQ(b.at(find_col(b, 2, "P&L --") + 4, 2).fg, Color::DarkGray);
    EXPECT_EQ(b.at(2, 5).fg, Color::DarkGray);    // navigation hint
    // Positions is the focused table in a fresh App, so its border is cyan and its title carries
    // "Tab:switch".
    EXPECT_EQ(b.at(0, 6).fg, Color::Cyan);        // focused positions border
    EXPECT_EQ(b.at(0, 11).fg, Color::Gray);       // orders border
    EXPECT_EQ(b.at(1, 7).fg, Color::Yellow);      // header row
    EXPECT_EQ(b.at(1, 19).fg, Color::Gray);       // help text
    // In a 100-cell row the last cell (99) is the trailing blank, so 98 is the last character of
    // the version text.
    EXPECT_EQ(b.at(98, 19).fg, Color::DarkGray);  // version
}

TEST_F(MainViewDrawing, ConnectedAccountWithPositionsAndOrders) {
    App app = connected_app();
    // At 120×22 the positions table has room for three rows and orders for six, so every position
    // and every order fits with blank rows to spare.
    const Buffer b = draw(app, 120, 22);
    EXPECT_EQ(
        b.to_string(),
        R"( dxtrade   PAPER  PAPER-1  (3 accounts — a:switch)   CONNECTED                                                          
┌──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┐
│  Equity -1500.50     BP 2000.00     Open P&L -12.35                                                                  │
│  Day RPL 30.00     Margin --                                                                                         │
└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘
  AAPL  Bid 10.25  Ask 10.50  Last 10.38  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close        
┌ Positions (3) — Tab:switch ──────────────────────────────────────────────────────────────────────────────────────────┐
│Symbol                          Qty               Cost                   Cost Basis                                   │
│AAPL                            100.0             1000.00                10.00                     x:close            │
│MSFT                            -5.0              -1500.00               300.00                    x:close            │
│TSLA                            0.0               0.00                   0.00                                         │
└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘
┌ Orders (3) ──────────────────────────────────────────────────────────────────────────────────────────────────────────┐
│Symbol     Side    Type    Qty     Limit    Fill     P&L       Status        Time                                     │
│MSFT       SELL    LIMIT   5.0     301.00   --                 WORKING       14:32:03                                 │
│AAPL       SELL    LIMIT   60.0    --       10.50    +30.00    FILLED        14:31:02                                 │
│AAPL       BUY     LIMIT   100.0   --       10.00              FILLED        14:30:01                                 │
│                                                                                                                      │
│                                                                                                                      │
│                                                                                                                      │
└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘
 ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  Esc:config  q:quit  v)" +
            std::string(kVersionText) + R"( )");

    // Header and summary colours.
    const uint16_t badge = find_col(b, 0, "CONNECTED");
    // The badge turns black on green once a session handle is held, against white on red while
    // disconnected.
    EXPECT_EQ(b.at(badge, 0).fg, Color::Black);
    EXPECT_EQ(b.at(badge, 0).bg, Color::Green);
    // Equity keeps the white of the other figures even when negative. Only the P&L figures take a
    // sign colour.
    EXPECT_EQ(b.at(find_col(b, 2, "-1500.50"), 2).fg, Color::White);  // equity stays white when negative
    EXPECT_TRUE(b.at(find_col(b, 2, "-1500.50"), 2).bold);
    EXPECT_EQ(b.at(find_col(b, 2, "-12.35"), 2).fg, Color::Red);
    EXPECT_TRUE(b.at(find_col(b, 2, "-12.35"), 2).bold);
    // Day RPL of 30.00 is positive and is drawn green, the counterpart of the red negative Open
    // P&L above.
    EXPECT_EQ(b.at(find_col(b, 3, "30.00"), 3).fg, Color::Green);
    // The first "--" in row 3 is Margin's placeholder, which stays white like the disconnected
    // equity one.
    EXPECT_EQ(b.at(find_col(b, 3, "--"), 3).fg, Color::White);  // margin "--" is white
    // Quote line.
    EXPECT_EQ(b.at(2, 5).fg, Color::White);
    // Bid is drawn green and Ask red, while Last and the active symbol stay white. The labels
    // themselves are dark gray.
    EXPECT_EQ(b.at(find_col(b, 5, "10.25"), 5).fg, Color::Green);
    EXPECT_EQ(b.at(find_col(b, 5, "10.50"), 5).fg, Color::Red);
    EXPECT_EQ(b.at(find_col(b, 5, "10.38"), 5).fg, Color::White);
    EXPECT_EQ(b.at(find_col(b, 5, "Bid"), 5).fg, Color::DarkGray);
    // Hotkey names in the legend are cyan. The "│" between the quote and the legend is dark gray.
    EXPECT_EQ(b.at(find_col(b, 5, "S-!"), 5).fg, Color::Cyan);
    EXPECT_EQ(b.at(find_col(b, 5, "│"), 5).fg, Color::DarkGray);
    // Positions: row 0 selected (white on blue across the row), names, quantities.
    for (uint16_t x = 1; x < 119; ++x) {
        EXPECT_EQ(b.at(x, 8).bg, Color::Blue) << x;
        EXPECT_EQ(b.at(x, 8).fg, Color::White) << x;
    }
    EXPECT_EQ(b.at(1, 9).fg, Color::White);
    // A negative quantity is red. The "x:close" hint is drawn gray on every non-flat row of the
    // focused table.
    EXPECT_EQ(b.at(find_col(b, 9, "-5.0"), 9).fg, Color::Red);
    // The first "0.0" in the TSLA row is its quantity. A flat position is drawn green, not red.
    EXPECT_EQ(b.at(find_col(b, 10, "0.0"), 10).fg, Color::Green);
    EXPECT_EQ(b.at(find_col(b, 9, "x:close"), 9).fg, Color::Gray);
    // Orders: an open row in its colours, a final row gray with a green P&L.
    EXPECT_EQ(b.at(1, 14).fg, Color::White);
    EXPECT_EQ(b.at(find_col(b, 14, "SELL"), 14).fg, Color::Red);
    EXPECT_TRUE(b.at(find_col(b, 14, "SELL"), 14).bold);
    EXPECT_EQ(b.at(find_col(b, 14, "WORKING"), 14).fg, Color::Cyan);
    // Row 15 is a filled order. Final orders are drawn gray and not bold, except their P&L, which
    // keeps its sign colour.
    EXPECT_EQ(b.at(1, 15).fg, Color::Gray);
    EXPECT_FALSE(b.at(1, 15).bold);
    EXPECT_EQ(b.at(find_col(b, 15, "+30.00"), 15).fg, Color::Green);
    EXPECT_EQ(b.at(find_col(b, 16, "FILLED"), 16).fg, Color::Gray);
}

TEST_F(MainViewDrawing, OrdersFocusedWithStatusLine) {
    App app = connected_app();
    // Focus and selection are set straight on the view state, as the Tab and j/k keys would leave
    // them.
    app.screen.main_view.orders_focused = true;
    app.screen.main_view.orders_state.selected = 1;
    app.screen.status_line = "Refreshed";
    const Buffer b = draw(app, 120, 22);
    // Row 6 loses "— Tab:switch" once positions is unfocused. The title marks only the focused
    // table.
    EXPECT_EQ(
        b.row_text(6),
        "┌ Positions (3) ───────────────────────────────────────────────────────────────────────────────────────────────────────┐");
    // The AAPL row no longer shows "x:close": the hint belongs to the focused table only.
    EXPECT_EQ(
        b.row_text(8),
        "│AAPL                            100.0             1000.00                10.00                                        │");
    EXPECT_EQ(
        b.row_text(12),
        "┌ Orders (3) — Tab:switch ─────────────────────────────────────────────────────────────────────────────────────────────┐");
    // "x:cancel" appears on the working MSFT order even though row 1 is selected. The filled AAPL
    // order beside it gets no hint.
    EXPECT_EQ(
        b.row_text(14),
        "│MSFT       SELL    LIMIT   5.0     301.00   --                 WORKING       14:32:03      x:cancel                   │");
    // The status text leads the bottom bar, and the help after it is cut off so that the version
    // still ends the row.
    EXPECT_EQ(b.row_text(21),
              " Refreshed   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  Esc:confv" +
                  std::string(kVersionText) + " ");
    EXPECT_EQ(b.at(0, 6).fg, Color::Gray);
    EXPECT_EQ(b.at(0, 12).fg, Color::Cyan);
    EXPECT_EQ(b.at(find_col(b, 14, "x:cancel"), 14).fg, Color::Gray);
    EXPECT_EQ(b.at(1, 15).bg, Color::Blue);  // the selected order
    // Both tables draw their own selection in blue, whichever holds the focus.
    EXPECT_EQ(b.at(1, 8).bg, Color::Blue);   // the other table still shows its selection
    // The status text is drawn white on dark gray, set apart from the gray help that follows it.
    EXPECT_EQ(b.at(1, 21).bg, Color::DarkGray);
    EXPECT_EQ(b.at(1, 21).fg, Color::White);
    EXPECT_EQ(b.at(find_col(b, 21, "↑↓"), 21).fg, Color::Gray);
}

// After the stream ended the session is still held (its account, positions and orders stay on
// screen until `d`), but the badge no longer says the prices are live.
TEST_F(MainViewDrawing, StreamEndedWhileTheSessionIsHeld) {
    App app = connected_app();
    // Setting `stream_ended` keeps the handle, so the account, figures and tables are still drawn
    // from the held state.
    app.session.stream_ended = true;
    app.screen.status_line = "Stream ended — press d, then c to reconnect";
    // At 90×14 the positions table has room only for its header, and orders for a single row.
    const Buffer b = draw(app, 90, 14);
    EXPECT_EQ(b.to_string(),
              R"( dxtrade   PAPER  PAPER-1  (3 accounts — a:switch)   STREAM ENDED                         
┌────────────────────────────────────────────────────────────────────────────────────────┐
│  Equity -1500.50     BP 2000.00     Open P&L -12.35                                    │
│  Day RPL 30.00     Margin --                                                           │
└────────────────────────────────────────────────────────────────────────────────────────┘
  AAPL  Bid 10.25  Ask 10.50  Last 10.38  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2…
┌ Positions (3) — Tab:switch ────────────────────────────────────────────────────────────┐
│Symbol                  Qty          Cost             Cost Basis                        │
└────────────────────────────────────────────────────────────────────────────────────────┘
┌ Orders (3) ────────────────────────────────────────────────────────────────────────────┐
│Symbol  Side  Type  Qty   Limit  Fill   P&L     Status    Time                          │
│MSFT    SELL  LIMIT 5.0   301.00 --             WORKING   14:32:03                      │
└────────────────────────────────────────────────────────────────────────────────────────┘
 Stream ended — press d, then c to reconnect   ↑↓/jk:select  Tab:focusv)" +
                  std::string(kVersionText) + R"( )");
    const uint16_t badge = find_col(b, 0, "STREAM ENDED");
    // The badge is padded by one blank on each side, and the blank before it already carries the
    // badge's red.
    EXPECT_EQ(b.at(badge - 1, 0).bg, Color::Red);  // the badge's leading blank
    // "STREAM ENDED" is 12 cells, so badge-1 to badge+12 covers the leading blank, the text and
    // the trailing blank: 14 cells, all white on red and bold.
    for (uint16_t x = badge - 1; x < badge + 13; ++x) {
        EXPECT_EQ(b.at(x, 0).fg, Color::White) << x;
        EXPECT_EQ(b.at(x, 0).bg, Color::Red) << x;
        EXPECT_TRUE(b.at(x, 0).bold) << x;
    }
}

TEST_F(MainViewDrawing, HeaderTexts) {
    // Each case starts from a fresh App, changes it through `set`, and gives the expected header
    // row with its trailing blanks trimmed.
    struct Case {
        const char* name;
        std::function<void(App&)> set;
        std::string_view want;
    } cases[] = {
        {"IBKR configured, disconnected", [](App& a) { a.config.broker.broker_type = BrokerType::Ibkr; },
         " IBKR   press c to connect   DISCONNECTED "},
        {"connecting", [](App& a) { a.session.connecting = true; }, " dxTrade   press c to connect   CONNECTING… "},
        {"connected, no account yet",
         [](App& a) {
             // Any handle makes the session count as connected. The header then shows the
             // session's broker name as given ("ibkr"), not the configured type.
             a.session.handle = std::make_shared<testing::FakeHandle>();
             a.session.broker_name = "ibkr";
         },
         " ibkr    CONNECTED "},
        {"one live account without code",
         [](App& a) {
             a.session.handle = std::make_shared<testing::FakeHandle>();
             a.session.broker_name = "ibkr";
             a.app_state.accounts = {account("U123")};
             // A live account with only an id shows "LIVE" and the id. The account count and the
             // "a:switch" hint appear only with more than one account, as the three-account
             // fixture shows.
             a.app_state.current_account = a.app_state.accounts[0];
         },
         " ibkr   LIVE  U123   CONNECTED "},
        {"stream ended, session still held",
         [](App& a) {
             a.session.handle = std::make_shared<testing::FakeHandle>();
             a.session.broker_name = "ibkr";
             a.app_state.accounts = {account("U123")};
             a.app_state.current_account = a.app_state.accounts[0];
             // With the handle still held, the stream-ended flag replaces CONNECTED with STREAM
             // ENDED.
             a.session.stream_ended = true;
         },
         " ibkr   LIVE  U123   STREAM ENDED "},
        {"stream ended flag left without a handle", [](App& a) { a.session.stream_ended = true; },
         " dxTrade   press c to connect   DISCONNECTED "},
    };
    for (const auto& c : cases) {
        App app;
        // `set` must run before `draw`, because the header is worked out only from the state at
        // draw time.
        c.set(app);
        const Buffer b = draw(app, 60, 14);
        std::string row = b.row_text(0);
        // Trimming the padding also removes the badge's trailing blank, so one space is put back
        // before comparing with `want`.
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row + " ", c.want) << c.name;
    }
}

TEST_F(MainViewDrawing, BottomBarHelpFollowsTheConnection) {
    App app;
    // While connecting, the help shows only q:quit and "connecting…" takes the status slot,
    // although `status_line` is empty.
    app.session.connecting = true;
    EXPECT_EQ(draw(app, 60, 14).row_text(13),
              " connecting…  q:quit                    v" + std::string(kVersionText) + " ");
    app.session.connecting = false;
    // A failure message after connecting stops fills the status slot, and "c:connect" returns to
    // the help, cut short to keep the version in place.
    app.screen.status_line = "Connection failed: boom";
    EXPECT_EQ(draw(app, 60, 14).row_text(13),
              " Connection failed: boom   c:connect  Esv" + std::string(kVersionText) + " ");
}

TEST_F(MainViewDrawing, QuoteLineAndHotkeyLegend) {
    App app;
    app.screen.active_symbol = "MSFT";
    // The legend abbreviates modifiers (Shift→S, Ctrl→C, Alt→M), names the actions buy, sell and
    // ½close, and shows any other action name as it is.
    app.config.hotkeys = {
        {"Shift+Ctrl+X", "limit_buy", 2.7, std::nullopt}, {"Alt+b", "limit_buy", std::nullopt, std::nullopt},
        {"F5", "limit_sell", -3.9, std::nullopt},         {"Ctrl+Alt+h", "close_half", std::nullopt, std::nullopt},
        {"k", "flatten_all", std::nullopt, std::nullopt},
    };
    // Quantities 2.7 and -3.9 are shown as ×2 and ×-3, and a missing quantity as ×1. "no quote"
    // stands in while the symbol has no quote.
    EXPECT_EQ(
        draw(app, 120, 14).row_text(5),
        "  MSFT  no quote  │  S-C-X:buy×2  M-b:buy×1  F5:sell×-3  C-M-h:½close  k:flatten_all                                    ");
    app.config.hotkeys.clear();
    // A quote with only an ask shows just "Ask 301.50". The missing bid and last leave no label
    // behind.
    app.app_state.quotes["MSFT"] = quote("MSFT", std::nullopt, 301.5, std::nullopt);
    // With no hotkeys the "│" separator and the legend are left out altogether.
    EXPECT_EQ(draw(app, 40, 14).row_text(5), "  MSFT  Ask 301.50                      ");
    // A limit-buy quantity that is no number is shown as 0.
    app.config.hotkeys = {{"a", "limit_buy", std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
    EXPECT_EQ(draw(app, 40, 14).row_text(5), "  MSFT  Ask 301.50  │  a:buy×0          ");
}

TEST_F(MainViewDrawing, OrderCells) {
    App app;
    Order bare;
    bare.order_id = "1";
    // An order with only an id gets "?" for text fields, 0.0 for quantity and "--" for prices and
    // time. It is drawn last because it has no time.
    app.session_orders.upsert("1", bare);
    Order short_time = order("2", "IBM", "BUY", "PENDING", "14:00");
    // The negative quantity is drawn as 7.0, and the side column still reads from the order's side
    // field.
    short_time.quantity = -7;
    app.session_orders.upsert("2", short_time);
    // The rows come newest first by time text. "14:00" sorts below the dated times as text, so the
    // IBM order is drawn after both X orders.
    Order lost = with_leg(order("3", "X", "BUY", "FILLED", "2026-12-15T09:00:00Z"), "OPENING", 10, 10, 20);
    Order closed = with_leg(order("4", "X", "BUY", "FILLED", "2026-12-15T09:10:00Z"), "CLOSING", 4, 4, 25);
    app.session_orders.upsert("3", lost);
    app.session_orders.upsert("4", closed);
    const Buffer b = draw(app, 100, 22);
    // Only the CLOSING-leg order shows a P&L: its fill of 25.00 against the opening fill of 20.00
    // over 4 gives -20.00, drawn red.
    EXPECT_EQ(b.row_text(14),
              "│X        BUY    LIMIT  4.0    --      25.00   -20.00   FILLED     09:10:00                        │");
    EXPECT_EQ(b.row_text(15),
              "│X        BUY    LIMIT  10.0   --      20.00            FILLED     09:00:00                        │");
    EXPECT_EQ(b.row_text(16),
              "│IBM      BUY    LIMIT  7.0    --      --               PENDING    14:00                           │");
    EXPECT_EQ(b.row_text(17),
              "│?        ?      ?      0.0    --      --               ?          --                              │");
    EXPECT_EQ(b.at(find_col(b, 14, "-20.00"), 14).fg, Color::Red);
    // The BUY side of the open PENDING order is green, the counterpart of SELL's red.
    EXPECT_EQ(b.at(find_col(b, 16, "BUY"), 16).fg, Color::Green);
}

TEST_F(MainViewDrawing, PositionNamesFallBackAndTheActiveSymbolIsCyan) {
    App app;
    Position coded;
    // With no first key part, the position is named by its second part, "CODE9". A default
    // Position has neither and is named "?".
    coded.position_key = PositionKey{std::nullopt, "CODE9"};
    coded.quantity = 1;
    Position nameless;
    app.app_state.positions = {position("AAPL", 1, 1, 1), coded, nameless};
    app.screen.active_symbol = "AAPL";
    // Selecting row 2 moves the blue highlight off the rows being checked, so their own colours
    // can be read.
    app.screen.main_view.positions_state.select(2);  // the first two rows in their own colours
    const Buffer b = draw(app, 60, 24);
    EXPECT_EQ(b.row_text(8).substr(3, 6), "AAPL  ");  // after the 3-byte border
    EXPECT_EQ(b.row_text(9).substr(3, 6), "CODE9 ");
    EXPECT_EQ(b.row_text(10).substr(3, 6), "?     ");
    // The row of the active symbol is drawn cyan. Other unselected rows are white and bold.
    EXPECT_EQ(b.at(1, 8).fg, Color::Cyan);
    EXPECT_EQ(b.at(1, 9).fg, Color::White);
    EXPECT_TRUE(b.at(1, 9).bold);
}

TEST_F(MainViewDrawing, LongOrderListScrollsToTheSelection) {
    App app;
    // Minute i gives S{i} its time, so S49 is the newest and is drawn first.
    for (int i = 0; i < 50; ++i) {
        const std::string key = fmt::format("k{}", i);
        app.session_orders.upsert(
            key, order(key, fmt::format("S{}", i), "BUY", "WORKING", fmt::format("2026-12-15T10:{:02}:00Z", i)));
    }
    app.screen.main_view.orders_focused = true;
    // Assigning `selected` directly leaves `offset` at 0. The draw must move the window to bring
    // row 45 into view.
    app.screen.main_view.orders_state.selected = 45;  // the newest is row 0, so row 45 is S4
    const Buffer b = draw(app, 60, 20);               // the orders table shows 5 rows
    // The selection is kept at the window's bottom: 45 - 5 + 1 = 41. Drawing writes that offset
    // back into the view state.
    EXPECT_EQ(app.screen.main_view.orders_state.offset, 41u);
    // Screen row 13 is window row 0, which is list index 41: S(49 - 41) = S8. Row 17 is index 45,
    // S4, drawn selected.
    EXPECT_EQ(b.row_text(13).substr(3, 4), "S8  ");
    EXPECT_EQ(b.row_text(17).substr(3, 4), "S4  ");
    EXPECT_EQ(b.at(1, 17).bg, Color::Blue);
    // Moving back up within the window keeps it; above it, the window follows.
    app.screen.main_view.orders_state.selected = 42;
    draw(app, 60, 20);
    // Index 42 already lies within 41..45, so the window stays where it is.
    EXPECT_EQ(app.screen.main_view.orders_state.offset, 41u);
    app.screen.main_view.orders_state.selected = 3;
    const Buffer top = draw(app, 60, 20);
    // Index 3 lies above the window, so the offset drops to 3 and the top row becomes S(49 - 3) =
    // S46.
    EXPECT_EQ(app.screen.main_view.orders_state.offset, 3u);
    EXPECT_EQ(top.row_text(13).substr(3, 4), "S46 ");
}

// Only the positions that can be seen are drawn; the window follows the selection as the whole
// table's would.
TEST_F(MainViewDrawing, LongPositionListScrollsToTheSelection) {
    App app;
    for (int i = 0; i < 30; ++i) app.app_state.positions.push_back(position(fmt::format("P{}", i), 1, 1, 1));
    // The rows the positions table of a 60×24 frame has room for.
    const size_t visible = main_view::table_room(widgets::Rect{0, 0, 60, 24}).positions;
    auto shown = [&](const Buffer& b) {
        std::vector<std::string> rows;
        for (size_t r = 0; r < visible; ++r)
            rows.push_back(b.row_text(static_cast<uint16_t>(8 + r)).substr(3, 4));  // after the 3-byte border
        return rows;
    };
    auto want = [&](size_t from) {
        std::vector<std::string> rows;
        // Names are padded to four cells to match the four bytes `shown` takes after the border.
        for (size_t r = 0; r < visible; ++r) rows.push_back(fmt::format("{:<4}", fmt::format("P{}", from + r)));
        return rows;
    };
    app.screen.main_view.positions_state.selected = 25;
    const Buffer b = draw(app, 60, 24);
    // Two or more visible rows keep the within-window step meaningful, and fewer than 25 leave the
    // window off the top when row 25 is selected.
    ASSERT_GT(visible, 1u);
    ASSERT_LT(visible, 25u);
    // The selection ends up as the last visible row. With 4 rows, for example, the offset is 22
    // and P22 to P25 are shown.
    const size_t offset = 25 - visible + 1;
    EXPECT_EQ(app.screen.main_view.positions_state.offset, offset);
    EXPECT_EQ(shown(b), want(offset));
    EXPECT_EQ(b.at(1, static_cast<uint16_t>(8 + visible - 1)).bg, Color::Blue);
    EXPECT_NE(b.at(1, 8).bg, Color::Blue);
    // Moving back up within the window keeps it; above it, the window follows.
    app.screen.main_view.positions_state.selected = offset + 1;
    const Buffer within = draw(app, 60, 24);
    EXPECT_EQ(app.screen.main_view.positions_state.offset, offset);
    EXPECT_EQ(within.at(1, 9).bg, Color::Blue);
    app.screen.main_view.positions_state.selected = 2;
    const Buffer top = draw(app, 60, 24);
    EXPECT_EQ(app.screen.main_view.positions_state.offset, 2u);
    EXPECT_EQ(shown(top), want(2));
    // A selection past the end highlights nothing.
    app.screen.main_view.positions_state.selected = 40;
    const Buffer past = draw(app, 60, 24);
    EXPECT_EQ(shown(past), want(30 - visible));
    for (size_t r = 0; r < visible; ++r) EXPECT_NE(past.at(1, static_cast<uint16_t>(8 + r)).bg, Color::Blue);
}

// The table's rows must be exactly the list the keys act on: a row drawn in another place than
// `sorted_orders` puts it would let `x` cancel an order the trader never chose.
TEST_F(MainViewDrawing, OrdersTableRowsAreTheSortedOrdersList) {
    // The times cover exact ties, prefixes, strings that differ only past the usual timestamp
    // length, non-ASCII and control bytes, a bare clock time, an empty string and missing times.
    const char* times[] = {
        "2026-12-15T14:30:01.000Z",
        "2026-12-15T14:30:01.000Z",  // a tie
        "2026-12-15T14:30:01.000Z+",
        "2026-12-15T14:30:01.000",  // differ only after byte 24 / shorter
        "2026-12-15T14:30:01.001Z",
        "2026-12-15T09:00:00Z",
        "14:00",
        "",
        nullptr,
        nullptr,
        "2026-12-15T14:30:01.000Z\xc3\xa9",
        "2026-12-15T14:30:01.000Z\x01",  // bytes above 0x7f sort last
        "2026-12-15T14:3\xff",
        "2026-12-15T14:30:01.000Z\0",
    };
    // Both functions are called on the same SessionOrders, and their results are compared only by
    // order id.
    auto check = [](const SessionOrders& so, const char* what) {
        std::vector<std::string> want, got;
        for (const Order& o : sorted_orders(so)) want.push_back(*o.order_id);
        for (const Order* o : orders_table_rows(so)) got.push_back(*o->order_id);
        EXPECT_EQ(got, want) << what;
    };
    SessionOrders shuffled, ascending;
    std::vector<std::pair<std::string, Order>> all;
    for (std::size_t i = 0; i < std::size(times); ++i) {
        Order o;
        o.order_id = "k" + std::to_string(i);
        // Odd indices set `issue_time` and even ones `transaction_time`, so both time fields and
        // their mixes are sorted together.
        if (times[i])
            (i % 2 ? o.issue_time : o.transaction_time) = std::string(times[i], std::strlen(times[i]) + (i == 13));
        all.emplace_back(*o.order_id, o);
    }
    // Upserting in array order gives an arrival order unrelated to time.
    for (const auto& [k, o] : all) shuffled.upsert(k, o);
    check(shuffled, "shuffled");
    // Oldest first, as a day's history arrives: the fast path gives the same list.
    std::vector<std::pair<std::string, Order>> sorted = all;
    // The stable sort uses the transaction time, else the issue time, else the empty string, so
    // ties keep their array order when inserted.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        auto t = [](const Order& o) { return o.transaction_time.value_or(o.issue_time.value_or("")); };
        return t(a.second) < t(b.second);
    });
    for (const auto& [k, o] : sorted) ascending.upsert(k, o);
    check(ascending, "ascending");
    // An empty SessionOrders must give two empty lists that compare equal.
    check(SessionOrders{}, "empty");
}

// Long prices and symbols on the common terminal sizes: a figure cut at its column or at the
// screen's edge ends in "…", never in a shorter figure ("558.2" for a limit of 558.22).
App long_figures_app() {
    App app;
    // A FakeHandle and a single paper account make the header show "PAPER  PAPER-1" without an
    // account count.
    app.session.handle = std::make_shared<testing::FakeHandle>();
    app.session.broker_name = "dxtrade";
    app.app_state.accounts = {account("1001", "PAPER-1", true)};
    app.app_state.current_account = app.app_state.accounts[0];
    AccountMetrics m;
    m.equity = 1234567.89;
    m.stock_buying_power = 2469135.78;
    m.open_pl = -12345.67;
    m.day_closed_pl = 558.22;
    // 99999.5 is drawn as 99999.50, so the summary always shows two decimals.
    m.initial_margin = 99999.5;
    app.app_state.metrics = m;
    // The futures symbol's cost of 1234567.25 is wide enough to reach its column's edge in the
    // smaller frames.
    app.app_state.positions = {position("AAPL", 100, 55822, 558.22), position("ESZ6-CME-FUT", 2, 1234567.25, 6172.84)};
    app.app_state.quotes["ESZ6-CME-FUT"] = quote("ESZ6-CME-FUT", 6172.75, 6173.0, 6172.84);
    app.screen.active_symbol = "ESZ6-CME-FUT";
    Order aapl = order("o1", "AAPL", "SELL", "WORKING", "2026-12-15T14:30:01.000Z");
    // The quantity is drawn without its sign, so -100 is drawn as "100…" where the column is only
    // four cells wide.
    aapl.quantity = -100;
    aapl.limit_price = 558.22;
    Order es = order("o2", "ESZ6-CME-FUT", "BUY", "WORKING", "2026-12-15T14:31:02.000Z");
    es.quantity = 2;
    es.limit_price = 6172.84;
    app.session_orders.upsert("o1", aapl);
    app.session_orders.upsert("o2", es);
    // Row 0 is selected so the positions table shows its selection in both frames.
    app.screen.main_view.positions_state.selected = 0;
    return app;
}

TEST_F(MainViewDrawing, LongFiguresAt80x24AreCutWithAMark) {
    // At 80 columns the narrower orders columns cut "ESZ6-CME-FUT", "LIMIT", "100.0" and the
    // limits, while the summary and positions figures still fit whole.
    const Buffer b = draw(long_figures_app(), 80, 24);
    EXPECT_EQ(b.to_string(), R"( dxtrade   PAPER  PAPER-1   CONNECTED                                           
┌──────────────────────────────────────────────────────────────────────────────┐
│  Equity 1234567.89     BP 2469135.78     Open P&L -12345.67                  │
│  Day RPL 558.22     Margin 99999.50                                          │
└──────────────────────────────────────────────────────────────────────────────┘
  ESZ6-CME-FUT  Bid 6172.75  Ask 6173.00  Last 6172.84  │  S-!:buy×1  S-@:buy×2…
┌ Positions (2) — Tab:switch ──────────────────────────────────────────────────┐
│Symbol               Qty         Cost           Cost Basis                    │
│AAPL                 100.0       55822.00       558.22           x:close      │
│ESZ6-CME-FUT         2.0         1234567.25     6172.84          x:close      │
│                                                                              │
│                                                                              │
└──────────────────────────────────────────────────────────────────────────────┘
┌ Orders (2) ──────────────────────────────────────────────────────────────────┐
│Symbol Side Type Qty  Limit Fill  P&L    Status   Time                        │
│ESZ6-… BUY  LIM… 2.0  6172… --           WORKING  14:31:02                    │
│AAPL   SELL LIM… 100… 558.… --           WORKING  14:30:01                    │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
└──────────────────────────────────────────────────────────────────────────────┘
 ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:av)" +
                                 std::string(kVersionText) + R"( )");
    // The mark is drawn in the colours of what it cuts (the open order's white limit).
    EXPECT_EQ(b.at(find_col(b, 16, "558.…") + 4, 16).fg, Color::White);
}

// At 60×15 the positions table has no room for rows, and every orders column is cut to a few cells
// followed by the mark.
TEST_F(MainViewDrawing, LongFiguresAt60x15AreCutWithAMark) {
    const Buffer b = draw(long_figures_app(), 60, 15);
    EXPECT_EQ(b.to_string(), R"( dxtrade   PAPER  PAPER-1   CONNECTED                       
┌──────────────────────────────────────────────────────────┐
│  Equity 1234567.89     BP 2469135.78     Open P&L -12345…│
│  Day RPL 558.22     Margin 99999.50                      │
└──────────────────────────────────────────────────────────┘
  ESZ6-CME-FUT  Bid 6172.75  Ask 6173.00  Last 6172.84  │  …
┌ Positions (2) — Tab:switch ──────────────────────────────┐
│Symbol          Qty      Cost       Cost Basis            │
└──────────────────────────────────────────────────────────┘
┌ Orders (2) ──────────────────────────────────────────────┐
│Sym… Si… Ty… Qty Li… Fi… P&L  Stat… Time                  │
│ESZ… BUY LI… 2.0 61… --       WORK… 14:3…                 │
│AAPL SE… LI… 10… 55… --       WORK… 14:3…                 │
└──────────────────────────────────────────────────────────┘
 ↑↓/jk:select  Tab:focus  b:buy  s:sell v)" +
                                 std::string(kVersionText) + R"( )");
    // Cell 58 is the last cell inside the border. It holds the "…" that cuts -12345.67, drawn in
    // the loss's red and bold.
    EXPECT_EQ(b.at(58, 2).fg, Color::Red);  // the cut loss keeps its colour
    EXPECT_TRUE(b.at(58, 2).bold);
    // Cell 59 ends the quote row. The legend's first entry did not fit, so only its mark is drawn,
    // in the cyan of a key name.
    EXPECT_EQ(b.at(59, 5).fg, Color::Cyan);  // a legend entry cut before its first column
}

// The keys that act on a table's selected row refuse when the last frame showed none of it.
TEST_F(MainViewDrawing, RowKeysRefuseWhenTheFocusedTableShowsNoRow) {
    // Events carry no modifiers and a zero last field. Only the key code and character differ
    // between cases.
    auto key = [](KeyCode c, char32_t ch = 0) { return KeyEvent{c, ch, MOD_NONE, 0}; };
    const KeyEvent tab = key(KeyCode::Tab), x = key(KeyCode::Char, U'x'), hot = key(KeyCode::Char, U'H');
    struct Case {
        uint16_t w, h;
        std::vector<KeyEvent> keys;
        const char* want;
        std::size_t cancels, closes;
    } cases[] = {
        {20, 5, {tab, key(KeyCode::Char, U'j'), key(KeyCode::Char, U'k'), x}, "Terminal too small", 0, 0},
        {20, 5, {x}, "Terminal too small", 0, 0},
        {20, 5, {hot}, "Terminal too small", 0, 0},
        {20, 11, {x}, "Terminal too small", 0, 0},  // both tables drawn, neither with room for a row
        {20, 30, {tab, x}, "Cancelling o3", 1, 0},
        {20, 30, {x}, "Closing AAPL", 0, 1},
        {20, 30, {hot}, "Closing AAPL", 0, 1},
    };
    for (const Case& c : cases) {
        App app = connected_app();
        app.config.hotkeys = {{"H", "close_position", std::nullopt, std::nullopt}};
        // The handle is cast back to its fake type so the test can count the cancels and closes it
        // recorded.
        const auto broker = std::dynamic_pointer_cast<testing::FakeHandle>(app.session.handle);
        ASSERT_TRUE(broker);
        for (const KeyEvent& k : c.keys) {
            // A frame is drawn before each key, as in the running app, so each key is judged
            // against the layout last drawn after the key before it.
            draw(app, c.w, c.h);
            main_view::on_key(app, k);
        }
        EXPECT_EQ(app.screen.status_line, c.want) << c.w << "x" << c.h;
        EXPECT_EQ(broker->cancels.size(), c.cancels) << c.w << "x" << c.h;
        EXPECT_EQ(broker->closes.size(), c.closes) << c.w << "x" << c.h;
    }
    // Before the first frame nothing is known to be hidden.
    App app = connected_app();
    // No frame has been drawn yet, so nothing is known to be hidden and `x` closes AAPL.
    main_view::on_key(app, key(KeyCode::Char, U'x'));
    EXPECT_EQ(app.screen.status_line, "Closing AAPL");
}

// The row a key acts on is the row drawn selected: with nothing selected the keys take row 0 of
// the focused table, so that row is drawn as the selection (in that table only); a selected
// position that has left the list leaves no row drawn selected, as no key acts on one.
TEST_F(MainViewDrawing, TheRowTheKeysActOnIsTheOneDrawnSelected) {
    // A row counts as drawn selected only when every cell between the borders has a blue
    // background. Partial highlights don't count.
    auto selected_rows = [](const Buffer& b, uint16_t from, uint16_t to) {
        std::vector<uint16_t> rows;
        for (uint16_t y = from; y <= to; ++y) {
            bool whole = true;
            for (uint16_t x = 1; x + 1 < b.area().width; ++x) whole = whole && b.at(x, y).bg == Color::Blue;
            if (whole) rows.push_back(y);
        }
        return rows;
    };
    App app = connected_app();
    // Clearing the selection leaves the keys acting on row 0 of the focused table.
    app.screen.main_view.positions_state.select(std::nullopt);
    Buffer b = draw(app, 120, 22);
    EXPECT_EQ(
        b.row_text(8),
        "│AAPL                            100.0             1000.00                10.00                     x:close   "
        "         │");
    EXPECT_EQ(selected_rows(b, 8, 10), std::vector<uint16_t>{8});  // positions: row 0, what x closes
    EXPECT_EQ(selected_rows(b, 14, 16), std::vector<uint16_t>{});  // orders: not focused
    // The implied selection is drawn like a real one: white, bold and blue across the whole row.
    EXPECT_TRUE(b.at(1, 8).bold);
    EXPECT_EQ(b.at(1, 8).fg, Color::White);

    app.screen.main_view.orders_focused = true;
    b = draw(app, 120, 22);
    // Once orders takes the focus, positions draws no highlight, since its implied row 0 is no
    // longer the row the keys act on.
    EXPECT_EQ(selected_rows(b, 8, 10), std::vector<uint16_t>{});
    EXPECT_EQ(selected_rows(b, 14, 16), std::vector<uint16_t>{14});       // the newest order, what x cancels
    // The drawn highlight is not written back: `selected` stays empty, so later list changes still
    // resolve to the then-current row 0.
    EXPECT_EQ(app.screen.main_view.orders_state.selected, std::nullopt);  // drawing selects nothing

    // MSFT was selected and has left the list: nothing is drawn selected.
    app.screen.main_view.orders_focused = false;
    // Marking the selected MSFT position as gone removes the fallback to row 0, so no row is
    // highlighted.
    app.screen.main_view.position_gone = GonePosition{"u:MSFT", "MSFT"};
    b = draw(app, 120, 22);
    EXPECT_EQ(selected_rows(b, 8, 10), std::vector<uint16_t>{});
    // Row 8 falls back to the default background, not some other highlight colour.
    EXPECT_EQ(b.at(1, 8).bg, Color::Default);
}

}  // namespace
}  // namespace kelvix::tui
