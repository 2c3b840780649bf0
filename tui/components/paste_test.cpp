// Pastes reach each part of the screen through the loop's own hand-off, as the terminal reports
// them: in a text field they are text, anywhere else they do nothing but say so.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fake_broker.h"
#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/config_editor.h"
#include "tui/components/test_app.h"
#include "tui/components/text_input.h"
#include "tui/main_loop.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using namespace test_app;
using namespace test_fixtures;

using PasteTest = kelvix::testing::Utf8Test;

using widgets::Buffer;

void paste(App& app, std::string text) { EXPECT_FALSE(handle_event(app, TermEvent::paste(std::move(text)))); }

// The record of the main screen's pictures, with the fake broker at hand.
struct Screen {
    App app = connected_app();
    std::shared_ptr<testing::FakeHandle> h = std::make_shared<testing::FakeHandle>();
    Screen() { app.session.handle = h; }
    bool sent_nothing() const {
        return h->placed.empty() && h->closes.empty() && h->cancels.empty() && h->switches.empty();
    }
};

// "Nice!" holds the default buy hotkey, "xyz" the close key: typed, both would trade.
TEST_F(PasteTest, MainScreenTradesNothingAndSaysSo) {
    for (const char* text : {"Nice!", "xyz", "q", "b", "\x1b"}) {
        SCOPED_TRACE(text);
        Screen s;
        paste(s.app, text);
        EXPECT_TRUE(s.sent_nothing());
        EXPECT_EQ(s.app.screen.mode, Mode::Normal);
        EXPECT_EQ(s.app.screen.status_line, kPasteIgnored);
        EXPECT_EQ(s.app.screen.main_view.positions_state.selected, 0u);
    }
    Screen s;
    paste(s.app, "Nice!");
    const Buffer b = draw(s.app, 100, 20);
    EXPECT_TRUE(b.row_text(19).starts_with(" Paste ignored — keys trade, pastes do not   ↑↓/jk:select  Tab:focus"))
        << b.row_text(19);
}

TEST_F(PasteTest, AccountPickerSwitchesNothingAndSaysSo) {
    Screen s;
    s.app.screen.mode = Mode::AccountSwitch;
    s.app.screen.account_picker.selected = 0;
    paste(s.app, "j\rk\r");
    EXPECT_TRUE(s.sent_nothing());
    EXPECT_EQ(s.app.screen.mode, Mode::AccountSwitch);
    EXPECT_EQ(s.app.screen.account_picker.selected, 0u);
    EXPECT_EQ(s.app.screen.status_line, kPasteIgnored);
    const Buffer b = draw(s.app, 80, 20);
    EXPECT_EQ(band(b, 7, 8), R"(│Symbol        │● 1001 · PAPER-1 · PAPER                        │              │
│AAPL          │  1002 · LIVE-2 · LIVE                          │ x:close      │
)");
    EXPECT_TRUE(b.row_text(19).starts_with(" Paste ignored — keys trade, pastes do not   ")) << b.row_text(19);
}

App order_form_app() {
    App app = connected_app();
    app.screen.mode = Mode::OrderEntry;
    app.screen.order_entry = OrderEntry{};
    return app;
}

// A line break in a pasted quantity once sent the order with what stood before it.
TEST_F(PasteTest, OrderFormTakesPastedTextIntoTheFocusedField) {
    Screen s;
    s.app.screen.mode = Mode::OrderEntry;
    s.app.screen.order_entry = OrderEntry{};
    paste(s.app, "aapl\t");
    EXPECT_EQ(s.app.screen.order_entry.symbol, "AAPL");
    EXPECT_EQ(s.app.screen.order_entry.focus, OrderField::Symbol);  // the tab moved nothing
    EXPECT_EQ(s.app.screen.order_entry.price, "10.50");             // the ask, as for a typed symbol
    handle_event(s.app, TermEvent::of(key(KeyCode::Tab)));
    paste(s.app, "5\n000");
    paste(s.app, "\r\x1b");
    EXPECT_TRUE(s.sent_nothing());
    EXPECT_EQ(s.app.screen.mode, Mode::OrderEntry);
    EXPECT_EQ(s.app.screen.order_entry.qty, "5000");
    EXPECT_EQ(s.app.screen.order_entry.status, "");
    const Buffer b = draw(s.app, 100, 20);
    EXPECT_EQ(band(b, 7, 9),
              R"(│Symbol│  AAPL  Bid 10.25  Ask 10.50  Last 10.38                                            │      │
│AAPL  │                                                                                    │      │
│MSFT  │  Symbol AAPL           Qty 5000▌   Price 10.50                                     │      │
)");
    // The price takes digits and points only, as typed; a choice takes no text at all.
    handle_event(s.app, TermEvent::of(key(KeyCode::Tab)));
    s.app.app_state.quotes.clear();  // so that the emptied price is not filled again
    for (int i = 0; i < 5; ++i) handle_event(s.app, TermEvent::of(key(KeyCode::Backspace)));
    paste(s.app, "$1,234.5 x");
    EXPECT_EQ(s.app.screen.order_entry.price, "1234.5");
    handle_event(s.app, TermEvent::of(key(KeyCode::Tab)));
    paste(s.app, " ");
    EXPECT_EQ(s.app.screen.order_entry.side, Side::Buy);
    // Enter, typed, still sends what the fields hold.
    handle_event(s.app, TermEvent::of(key(KeyCode::Enter)));
    ASSERT_EQ(s.h->placed.size(), 1u);
    EXPECT_EQ(s.h->placed[0].quantity, 5000.0);
    EXPECT_EQ(s.h->placed[0].limit_price, 1234.5);
}

// A field keeps at most 64 characters, pasted or typed: a 10,000-character symbol is never sent.
TEST_F(PasteTest, OrderFormFieldsStopAtSixtyFourCharacters) {
    App app = order_form_app();
    paste(app, std::string(100, 'z'));
    EXPECT_EQ(app.screen.order_entry.symbol, std::string(kFieldMaxChars, 'Z'));
    handle_event(app, TermEvent::of(ch(U'q')));
    EXPECT_EQ(app.screen.order_entry.symbol, std::string(kFieldMaxChars, 'Z'));
    handle_event(app, TermEvent::of(key(KeyCode::Backspace)));
    paste(app, "日本");  // counted in characters, not bytes
    EXPECT_EQ(app.screen.order_entry.symbol, std::string(kFieldMaxChars - 1, 'Z') + "日");

    app.screen.order_entry.focus = OrderField::Quantity;
    paste(app, "5\n" + std::string(9998, '0'));
    EXPECT_EQ(app.screen.order_entry.qty, "5" + std::string(kFieldMaxChars - 1, '0'));
    handle_event(app, TermEvent::of(ch(U'7')));
    EXPECT_EQ(app.screen.order_entry.qty.size(), kFieldMaxChars);

    // Typing stops at the same length.
    App typed = order_form_app();
    for (int i = 0; i < 70; ++i) handle_event(typed, TermEvent::of(ch(U'a')));
    EXPECT_EQ(typed.screen.order_entry.symbol, std::string(kFieldMaxChars, 'A'));
    const Buffer b = draw(typed, 100, 20);
    EXPECT_NE(b.row_text(9).find("  Symbol " + std::string(kFieldMaxChars, 'A') + "▌   Qty "), std::string::npos)
        << b.row_text(9);
}

TEST_F(PasteTest, ConfigEditorTakesPastedTextIntoTheFocusedField) {
    App app;
    app.screen.mode = Mode::ConfigEditor;
    auto& e = app.screen.config_editor;
    paste(app, " ");  // the broker choice takes no text
    EXPECT_EQ(e.broker, BrokerType::Dxtrade);
    e.focus = ConfigField::Url;
    paste(app, "https://demo.example.com\r\n");
    EXPECT_EQ(e.url, "https://demo.example.com");
    EXPECT_EQ(app.screen.mode, Mode::ConfigEditor);  // no Enter: nothing saved
    EXPECT_EQ(e.status, "");
    e.focus = ConfigField::Password;
    paste(app, "s3cr\tet\x1b");
    EXPECT_EQ(e.password, "s3cret");
    e.focus = ConfigField::ClientId;
    paste(app, "12 a3\n-4");
    EXPECT_EQ(e.client_id, "1234");
    e.focus = ConfigField::Account;
    paste(app, std::string(80, '9'));
    EXPECT_EQ(e.account, std::string(kFieldMaxChars, '9'));
    handle_event(app, TermEvent::of(ch(U'1')));
    EXPECT_EQ(e.account, std::string(kFieldMaxChars, '9'));
    e.focus = ConfigField::DebugLog;
    for (int i = 0; i < 70; ++i) handle_event(app, TermEvent::of(ch(U'l')));
    EXPECT_EQ(e.debug_log, std::string(kFieldMaxChars, 'l'));
    e.focus = ConfigField::Url;
    const Buffer b = draw(app, 80, 24);
    EXPECT_EQ(band(b, 8, 10), R"(│      │  URL       https://demo.example.com▌                           │      │
│      │  Username                                                      │      │
│      │  Password  ******                                              │      │
)");
}

// What the fields take of single characters, typed or pasted: the same rule.
TEST(FieldText, ControlsAndTheLengthBoundAreTheSameTypedOrPasted) {
    std::string f;
    EXPECT_FALSE(type_into_field(f, U'\n'));
    EXPECT_FALSE(type_into_field(f, 0x85));  // NEL
    EXPECT_FALSE(type_into_field(f, 0x2028));
    EXPECT_TRUE(type_into_field(f, U'é'));
    EXPECT_EQ(f, "é");
    EXPECT_FALSE(paste_into_field(f, "\r\n\t\x1b\x7f"));
    EXPECT_TRUE(paste_into_field(f, "a\u200Bb"));  // a zero-width space is text; the screen shows it
    EXPECT_EQ(f, "éa\u200Bb");
    f.assign(kFieldMaxChars + 6, 'x');  // longer already (a long URL from the file): kept, not grown
    EXPECT_FALSE(type_into_field(f, U'y'));
    EXPECT_FALSE(paste_into_field(f, "y"));
    EXPECT_EQ(f.size(), kFieldMaxChars + 6);
}

}  // namespace
}  // namespace kelvix::tui
