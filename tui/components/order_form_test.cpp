#include "tui/components/order_form.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/fake_broker.h"
#include "tests/utf8_locale.h"
#include "tui/app.h"
#include "tui/components/test_app.h"
#include "tui/components/test_context.h"
#include "tui/screens/screen.h"
#include "tui/screens/test_fixtures.h"

namespace kelvix::tui {
namespace {

using testing::make_order;
using testing::make_position;
using namespace test_app;
using namespace test_fixtures;

// The order form with its own state and a fake record around it.
struct Form : test_context::FakeRecord {
    OrderEntry f;
    KeyOutcome press(const KeyEvent& k) {
        Context ctx = context();
        return order_form::on_key(f, ctx, k);
    }
    void type(std::string_view text) {
        for (char c : text) press(ch(static_cast<unsigned char>(c)));
    }
    void open(Side side, const std::string& symbol) {
        Context ctx = context();
        order_form::open(f, ctx, side, symbol);
    }
    void paste(std::string_view text) { order_form::on_paste(f, view(), text); }
};

using OrderEntryPopup = kelvix::testing::Utf8Test;

using widgets::Buffer;
using widgets::Color;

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

// The main view hands the symbol (tui/components/main_view_test.cpp); the form opens on it.
TEST(OrderEntry, OpensOnTheSymbolItIsHanded) {
    Form t;
    t.quote("AAPL", 10.0, 10.5, 10.2);
    t.f.qty = "left over";
    t.open(Side::Sell, "AAPL");
    EXPECT_EQ(t.f.symbol, "AAPL");
    EXPECT_EQ(t.f.qty, "");
    EXPECT_EQ(t.f.focus, OrderField::Quantity);
    EXPECT_EQ(t.f.price, "10.00");  // the bid for a sell
    ASSERT_EQ(t.h->subscriptions.size(), 1u);
    EXPECT_EQ(t.h->subscriptions[0], std::vector<std::string>{"AAPL"});

    t.open(Side::Buy, "MSFT");
    EXPECT_EQ(t.f.symbol, "MSFT");
    EXPECT_EQ(t.f.price, "");
    EXPECT_EQ(t.f.side, Side::Buy);

    t.open(Side::Buy, "");  // nothing selected, no active symbol: the trader types one
    EXPECT_EQ(t.f, OrderEntry{});
    EXPECT_EQ(t.h->subscriptions.size(), 2u);
}

TEST(OrderEntry, KeysPerField) {
    Form t;
    t.type("ab-1 ");
    EXPECT_EQ(t.f.symbol, "AB-1 ");  // letters upper-cased, the rest as typed
    t.press(key(KeyCode::Backspace));
    t.press(key(KeyCode::Tab));
    t.type("-1a.5");
    EXPECT_EQ(t.f.qty, "1.5");
    t.press(key(KeyCode::Tab));
    t.type("x2.25");
    EXPECT_EQ(t.f.price, "2.25");
    t.press(key(KeyCode::Tab));
    t.type(" ");
    EXPECT_EQ(t.f.side, Side::Sell);
    EXPECT_EQ(t.f.price, "2.25");  // a typed price stays when the side flips
    t.press(key(KeyCode::Tab));
    t.press(key(KeyCode::Right));
    EXPECT_EQ(t.f.order_type, OrderType::Market);
    t.press(key(KeyCode::Tab));
    t.press(key(KeyCode::Left));
    EXPECT_EQ(t.f.tif, TimeInForce::Gtc);
    t.press(key(KeyCode::Tab));
    EXPECT_EQ(t.f.focus, OrderField::Symbol);
    t.press(key(KeyCode::Tab, MOD_SHIFT));
    EXPECT_EQ(t.f.focus, OrderField::TimeInForce);
    t.press(key(KeyCode::BackTab));  // many terminals' Shift+Tab: does nothing
    t.press(key(KeyCode::Up));
    EXPECT_EQ(t.f.focus, OrderField::TimeInForce);
    EXPECT_EQ(t.press(key(KeyCode::Esc)), KeyOutcome::Close);
    EXPECT_EQ(t.f.qty, "1.5");  // Esc keeps the contents
}

TEST(OrderEntry, TabFromTheSymbolSubscribesAndAClearedPriceStaysEmpty) {
    Form t;
    t.quote("AAPL", 10.0, 10.5, std::nullopt);
    t.type("aapl");
    EXPECT_EQ(t.f.price, "10.50");  // the ask for a buy, as soon as a quote exists
    t.press(key(KeyCode::Tab));
    ASSERT_EQ(t.h->subscriptions.size(), 1u);
    EXPECT_EQ(t.h->subscriptions[0], std::vector<std::string>{"AAPL"});
    t.press(key(KeyCode::Tab));
    t.press(key(KeyCode::Backspace));  // a prefilled price goes whole
    EXPECT_EQ(t.f.price, "");
    for (KeyEvent k : {key(KeyCode::Backspace), key(KeyCode::Left), key(KeyCode::Tab), key(KeyCode::Tab, MOD_SHIFT)})
        t.press(k);
    EXPECT_EQ(t.f.price, "");  // emptied for typing: not filled again
    t.type("150");
    EXPECT_EQ(t.f.price, "150");
    t.f.qty = "1";
    t.press(key(KeyCode::Enter));
    ASSERT_EQ(t.h->placed.size(), 1u);
    EXPECT_EQ(t.h->placed[0].limit_price, 150.0);
}

// What the trader types over a prefilled price is the price, whichever way the field is reached;
// a price typed (or emptied) by the trader is theirs until the symbol changes.
TEST(OrderEntry, TypingOverAPrefilledPriceReplacesIt) {
    struct Case {
        const char* what;
        std::vector<KeyEvent> keys;
        const char* want;
    } cases[] = {
        {"digits", {ch(U'1'), ch(U'5'), ch(U'0')}, "150"},
        {"a point first", {ch(U'.'), ch(U'5')}, ".5"},
        {"a refused character keeps the prefill", {ch(U'x')}, "187.41"},
        {"then digits", {ch(U'x'), ch(U'9')}, "9"},
        {"backspace, then digits", {key(KeyCode::Backspace), ch(U'1'), ch(U'8'), ch(U'8')}, "188"},
        {"typed, then backspace", {ch(U'1'), ch(U'2'), key(KeyCode::Backspace)}, "1"},
        {"typed, emptied", {ch(U'1'), key(KeyCode::Backspace), key(KeyCode::Tab)}, ""},
        {"long",
         {ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9'), ch(U'9')},
         "99999999999"},
    };
    for (const Case& c : cases) {
        Form t;
        t.active_symbol = "AAPL";
        t.quote("AAPL", 187.40, 187.41, std::nullopt);
        t.open(Side::Buy, "AAPL");
        ASSERT_EQ(t.f.price, "187.41");
        t.press(key(KeyCode::Tab));  // quantity → price
        for (const KeyEvent& k : c.keys) t.press(k);
        EXPECT_EQ(t.f.price, c.want) << c.what;
    }

    // A paste over the prefill is the price too.
    Form t;
    t.active_symbol = "AAPL";
    t.quote("AAPL", 187.40, 187.41, std::nullopt);
    t.open(Side::Buy, "AAPL");
    t.f.focus = OrderField::Price;
    t.paste("150.25");
    EXPECT_EQ(t.f.price, "150.25");
    t.paste("5");
    EXPECT_EQ(t.f.price, "150.255");  // the trader's own price is extended
}

TEST(OrderEntry, AQuoteFigureThatIsNoPriceLeavesThePriceEmpty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> bid, ask, last;
        bool buy;
        const char* want;
    } cases[] = {
        {0, 0, std::nullopt, true, ""},        {-5, -4, std::nullopt, false, ""},
        {10, 1.7e308, std::nullopt, true, ""}, {nan, 1e9, 187.41, true, "187.41"},  // the next figure of the rule
        {0, 11, 187.41, false, "187.41"},      {1e-300, 1e-300, std::nullopt, false, ""},  // below one cent
        {1e-300, 11, 187.41, false, "187.41"}, {0.004, 0.004, std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        Form t;
        t.active_symbol = "AAPL";
        t.quote("AAPL", c.bid, c.ask, c.last);
        t.open(c.buy ? Side::Buy : Side::Sell, "AAPL");
        EXPECT_EQ(t.f.price, c.want);
        t.type("5");  // any key tries the prefill again
        EXPECT_EQ(t.f.price, c.want);
    }
}

// The instrument's tick, when the account state knows it, decides both the prefill (a quote below
// one tick is none) and which typed prices may leave.
TEST(OrderEntry, ThePriceMustLieOnTheInstrumentsTick) {
    Form t;
    Instrument ins;
    ins.symbol = "AAPL";
    ins.price_increment = 0.05;
    t.state.instruments = {ins};
    t.quote("AAPL", 0.02, 0.02, std::nullopt);
    t.active_symbol = "AAPL";
    t.open(Side::Buy, "AAPL");
    EXPECT_EQ(t.f.price, "");  // 0.02 is nearer nothing than one tick
    t.type("1");
    t.f.focus = OrderField::Price;
    t.f.symbol = " aapl";  // the tick of the symbol as it is sent
    struct Case {
        const char* price;
        const char* want;
    } cases[] = {
        {"187.43", "Price 187.43 is not a multiple of the tick 0.05"},
        {"187.4", "Sent: OK"},
        {"187.45", "Sent: OK"},
        {"0.001", "Price 0.001 is not a multiple of the tick 0.05"},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        t.f.price = c.price;
        t.press(key(KeyCode::Enter));
        EXPECT_EQ(t.f.status, c.want) << c.price;
        if (std::string_view(c.want) == "Sent: OK") ++sent;
        ASSERT_EQ(t.h->placed.size(), sent) << c.price;
        if (std::string_view(c.want) == "Sent: OK") {
            EXPECT_EQ(t.h->placed.back().limit_price, parse_positive_number(c.price));
        }
    }
}

TEST(OrderEntry, AutomaticPriceFollowsTheSymbolUntilTyped) {
    Form t;
    t.quote("A", 1.0, 1.25, std::nullopt);
    t.quote("AB", 50.0, 50.75, std::nullopt);
    t.type("a");
    EXPECT_EQ(t.f.price, "1.25");
    t.type("b");
    EXPECT_EQ(t.f.price, "50.75");
    t.type("c");  // no quote for ABC: the price of AB must not stay
    EXPECT_EQ(t.f.price, "");
    t.press(key(KeyCode::Backspace));
    EXPECT_EQ(t.f.price, "50.75");
    t.press(key(KeyCode::Tab));
    t.press(key(KeyCode::Tab));
    t.type("9");  // replaces the prefill
    t.press(key(KeyCode::Tab, MOD_SHIFT));
    t.press(key(KeyCode::Tab, MOD_SHIFT));
    t.press(key(KeyCode::Backspace));  // symbol A: a typed price is the user's
    EXPECT_EQ(t.f.price, "9");

    // An emptied price stays empty for the symbol it was emptied on, and the next symbol's
    // quote fills it again.
    t.f.focus = OrderField::Price;
    t.press(key(KeyCode::Backspace));
    EXPECT_EQ(t.f.price, "");
    t.f.focus = OrderField::Symbol;
    t.type("b");
    EXPECT_EQ(t.f.price, "50.75");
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
        {"aapl", "1000000000", "1", OrderType::Limit, "Sent: OK"},
        {"aapl", "1000000000.01", "1", OrderType::Limit, "Enter valid quantity"},
        {"aapl", "99999999999999999999", "1", OrderType::Limit, "Enter valid quantity"},
    };
    for (const auto& c : cases) {
        Form t;
        t.f.symbol = c.symbol;
        t.f.qty = c.qty;
        t.f.price = c.price;
        t.f.order_type = c.type;
        EXPECT_EQ(t.press(key(KeyCode::Enter)), KeyOutcome::Done);  // the form stays open
        EXPECT_EQ(t.f.status, c.want) << c.symbol << "/" << c.qty << "/" << c.price;
        EXPECT_EQ(t.h->placed.size(), std::string(c.want) == "Sent: OK" ? 1u : 0u);
    }
}

TEST(OrderEntry, PlaceOrderArgumentsAndTwoSends) {
    Form t;
    auto& f = t.f;
    f.symbol = "éa";
    f.qty = "2";
    f.price = "9.99";
    f.side = Side::Sell;
    f.tif = TimeInForce::Gtc;
    t.press(key(KeyCode::Enter));
    f.order_type = OrderType::Market;
    t.h->place_reply = fail(Error::http("rejected"));
    t.press(key(KeyCode::Enter));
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

    Form idle;
    idle.connection = Connection::Disconnected;
    idle.f.symbol = "X";
    idle.press(key(KeyCode::Enter));
    EXPECT_EQ(idle.f.status, "Not connected");
}

App order_entry_app() {
    App app;
    app.screen.mode = Mode::OrderEntry;
    app.screen.order_entry.symbol = "AAPL";
    app.screen.order_entry.qty = "10";
    app.screen.order_entry.price = "10.50";
    app.screen.order_entry.focus = OrderField::Quantity;
    app.screen.order_entry.side = Side::Sell;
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
    app.screen.order_entry.symbol = "";
    app.screen.order_entry.focus = OrderField::Side;
    app.screen.order_entry.status = "Enter symbol";
    Buffer b = draw(app, 100, 20);
    EXPECT_NE(b.row_text(7).find("│  type a symbol, then Tab to Qty   "), std::string::npos);
    EXPECT_EQ(b.at(col_of(b, 10, "BUY"), 10).fg, Color::White);  // the side group has the focus
    EXPECT_EQ(b.at(col_of(b, 10, "MARKET"), 10).fg, Color::Gray);
    EXPECT_NE(b.row_text(11).find("│  Enter symbol  "), std::string::npos);
    EXPECT_TRUE(b.at(col_of(b, 11, "Enter symbol"), 11).bold);
    app.screen.order_entry.symbol = "ZZZ";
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
    app.screen.order_entry.symbol = "ESZ6-CME-FUT";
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

}  // namespace
}  // namespace kelvix::tui
