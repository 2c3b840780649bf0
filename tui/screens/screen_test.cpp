/*
 * Screen drawing tests: every listed mode at many terminal sizes, zero included, must draw without
 * failing, and small terminals must keep the header and the status bar on their rows.
 */
#include "tui/screens/screen.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/utf8_locale.h"
#include "kelvix/version.h"
#include "tui/screens/test_fixtures.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {
namespace {

using Screen = kelvix::testing::Utf8Test;

using namespace test_fixtures;

using widgets::Buffer;

TEST_F(Screen, AnySizeDrawsWithoutACrash) {
    App app = connected_app();
    app.screen.status_line = "Connected to dxtrade";
    // Each mode's popup is tried over the main view at every pairing of the widths and heights
    // below, including zero in either dimension.
    for (Mode mode : {Mode::Normal, Mode::OrderEntry, Mode::AccountSwitch, Mode::ConfigEditor}) {
        app.screen.mode = mode;
        for (uint16_t w : {0, 1, 2, 3, 4, 5, 7, 10, 20, 39, 40, 41, 67, 90})
            for (uint16_t h : {0, 1, 2, 3, 5, 6, 7, 8, 9, 12, 13, 16, 17, 30}) {
                Buffer b(w, h);
                render(b, b.area(), app);
            }
    }
    Buffer one(1, 1);
    app.screen.mode = Mode::Normal;
    render(one, one.area(), app);
    EXPECT_EQ(one.to_string(), " ");  // the status's leading blank
}

TEST_F(Screen, SmallTerminalKeepsHeaderAndStatusBar) {
    // A default App is not connected, so the header offers the connect key and the metrics show
    // dashes.
    App app;
    app.screen.status_line = "Disconnected";
    // The version is drawn over the end of the bar, as on any width.
    EXPECT_EQ(draw(app, 30, 10).to_string(), R"( dxTrade   press c to connect 
┌────────────────────────────┐
│  Equity --     BP --     O…│
│  Day RPL --     Margin --  │
└────────────────────────────┘
  navigate to a position or o…
│ Positions (0) — Tab:switch │
┌ Orders (0) ────────────────┐
└────────────────────────────┘
 Disconnecv)" + std::string(kVersionText) + R"( )");
}

TEST_F(Screen, TinyTerminalKeepsTheStatusOnTheLastRow) {
    // The version is wider than this terminal, so it leaves the bar to the status.
    ASSERT_GE(widgets::text_width(fmt::format("v{} ", kVersionText)), 20u);
    App app = connected_app();
    app.screen.status_line = "Refreshed";
    // The non-const app takes the draw overload that goes through draw_frame, as the loop draws a
    // frame.
    EXPECT_EQ(draw(app, 20, 5).to_string(), R"( dxtrade   PAPER  PA
┌──────────────────┐
│  Equity -1500.50…│
└──────────────────┘
 Refreshed   ↑↓/jk:s)");
    // With a single row only the status line is left; the header and boxes are dropped.
    EXPECT_EQ(draw(app, 20, 1).to_string(), " Refreshed   ↑↓/jk:s");
}

}  // namespace
}  // namespace kelvix::tui
