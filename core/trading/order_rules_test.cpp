/*
 * Checks the order rules through their public functions with tables of cases. Each case gives a
 * quote, a position, an account or typed form fields, and the order or refusal text expected back.
 * The quote cases fix which figures count as a price, and the hotkey, close-half and form cases
 * check that those figures, the quantity limits and the live-account guard lead to the same
 * refusals. The last tests cover the decimal tick check, the guard on an unshown account, the
 * int64 conversion and the connect guard.
 */
#include "core/trading/order_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelvix::trading {
namespace {

// Non-finite figures, which every rule must treat as absent or unusable, never as a price, a tick
// or a whole number.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Opt = std::optional<double>;

// Builds an AAPL quote from the three figures; an empty one is a figure the platform did not send.
PriceQuote quote(Opt bid, Opt ask, Opt last) {
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// Builds an account whose paper flag may be absent; kUnflagged has no flag and is refused as live
// in the hotkey table below, just like kLive.
Account account(std::string id, std::optional<bool> paper) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

const Account kPaper = account("DEMO-PAPER-1", true);
const Account kLive = account("LIVE-9", false);
const Account kUnflagged = account("U1", std::nullopt);

// Only the side's own figure counts: a buy takes the ask (11) and a sell the bid (10). Each falls
// to last when its figure is zero, negative, not finite, or at or above kPriceCeiling, and with
// last unusable too there is no figure at all.
TEST(OrderRules, QuoteFiguresThatAreNoPriceCountAsAbsent) {
    struct Case {
        PriceQuote q;
        bool buy;
        Opt want;
    } cases[] = {
        {quote(10, 11, 10.5), true, 11},
        {quote(10, 11, 10.5), false, 10},
        {quote(0, 0, 10.5), true, 10.5},  // a zero figure falls to last
        {quote(0, 0, 10.5), false, 10.5},
        {quote(-5, -4, std::nullopt), true, std::nullopt},
        {quote(-5, -4, std::nullopt), false, std::nullopt},
        {quote(10, 1.7e308, std::nullopt), true, std::nullopt},
        {quote(10, 1e9, 999999999.99), true, 999999999.99},  // the ceiling itself is no price
        {quote(kNan, kInf, 3), true, 3},
        {quote(kNan, kInf, 3), false, 3},
        {quote(0, 0, 0), true, std::nullopt},
        {quote(std::nullopt, std::nullopt, -1), false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_price(&c.q, c.buy), c.want)
            << c.q.bid.value_or(-1) << "/" << c.q.ask.value_or(-1) << "/" << c.q.last.value_or(-1) << " " << c.buy;
        // The prefill exists exactly when quote_price finds a figure for the same side and tick.
        auto text = prefill_price(&c.q, c.buy);
        EXPECT_EQ(text.has_value(), c.want.has_value());
    }
    // A null quote gives no figure.
    EXPECT_EQ(quote_price(nullptr, true), std::nullopt);
    const PriceQuote zero = quote(0, 0, std::nullopt);
    EXPECT_EQ(prefill_price(&zero, true), std::nullopt);
    const PriceQuote ok = quote(10, 150.456, std::nullopt);
    // The ask 150.456 is shown with two decimals, rounded to 150.46.
    EXPECT_EQ(prefill_price(&ok, true), "150.46");
}

// A figure above zero that rounds to nothing on the tick (on the cent without one) is no price
// either: it would send an order at the offset alone.
TEST(OrderRules, QuoteFiguresBelowOneTickCountAsAbsent) {
    struct Case {
        PriceQuote q;
        bool buy;
        Opt tick;
        Opt want;
    } cases[] = {
        {quote(1e-300, 11, 10.5), false, std::nullopt, 10.5},  // the bid falls to last
        {quote(1e-300, 11, std::nullopt), false, std::nullopt, std::nullopt},
        {quote(1e-300, 1e-300, 1e-300), true, 0.01, std::nullopt},
        {quote(0.004, 0.004, std::nullopt), true, std::nullopt, std::nullopt},  // below half a cent
        {quote(0.005, 0.005, std::nullopt), true, std::nullopt, 0.005},         // rounds up to a cent
        {quote(0.004, 0.004, std::nullopt), true, 0.0001, 0.004},               // 40 ticks
        {quote(0.00004, 0.00004, std::nullopt), true, 0.0001, std::nullopt},
        {quote(0.1, 0.1, std::nullopt), true, 0.25, std::nullopt},  // nearer zero than one tick
        {quote(0.2, 0.2, std::nullopt), true, 0.5, std::nullopt},
        {quote(0.13, 0.13, std::nullopt), true, 0.25, 0.13},            // nearer one tick than zero
        {quote(0.003, 0.003, std::nullopt), true, kNan, std::nullopt},  // an unusable tick: the cent
    };
    // SCOPED_TRACE labels a failure with the figures, -1 standing for an absent one.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}/{} {} tick {}", c.q.bid.value_or(-1), c.q.ask.value_or(-1),
                                 c.q.last.value_or(-1), c.buy, c.tick.value_or(-1)));
        EXPECT_EQ(quote_price(&c.q, c.buy, c.tick), c.want);
        EXPECT_EQ(prefill_price(&c.q, c.buy, c.tick).has_value(), c.want.has_value());
    }
    // The same sub-tick quote must stop both hotkeys with the no-quote text, both with the
    // instrument's cent tick and without an instrument. Otherwise the bid of 1e-300 plus the 0.05
    // offset would become a sell at 0.05.
    Instrument ins;
    ins.symbol = "AAPL";
    ins.price_increment = 0.01;
    const PriceQuote tiny = quote(1e-300, 1e-300, std::nullopt);
    EXPECT_EQ(hotkey_limit("AAPL", false, 1.0, 0.05, &tiny, &ins, {&kPaper, false}).error(),
              "No quote for AAPL — press r");
    EXPECT_EQ(hotkey_limit("AAPL", false, 1.0, 0.05, &tiny, nullptr, {&kPaper, false}).error(),
              "No quote for AAPL — press r");
    // Half of a position of 10 would be priced off the same unusable quote, so close_half refuses
    // it with the same text.
    Position p;
    p.symbol = "AAPL";
    p.quantity = 10;
    EXPECT_EQ(close_half("AAPL", &p, &tiny, &ins, {&kPaper, false}).error(), "No quote for AAPL — press r");
}

// Each case runs without an instrument, so the header's fallback rounding applies. Worked: a sell
// at bid 10 with offset 0.05 gives 10.05, and a zero bid falls to last 187.41, giving 187.46. An
// offset of -1000 on the bid 187.41 gives -812.59, and +1e9 on the ask 187.43 reaches the ceiling;
// both are refused with the price at two decimals.
TEST(OrderRules, HotkeyLimitSendsOnlyAPriceInRange) {
    struct Case {
        const char* what;
        PriceQuote q;
        bool buy;
        Opt qty, offset;
        const Account* acct;
        bool allow_live;
        std::string want_error;  // empty: an order at want_px for want_qty
        double want_px, want_qty;
    } cases[] = {
        {"ask", quote(10, 11, 10.5), true, 1.0, std::nullopt, &kPaper, false, "", 11, 1},
        {"bid + offset", quote(10, 11, 10.5), false, 2.0, 0.05, &kPaper, false, "", 10.05, 2},
        {"zero bid, last", quote(0, 0, 187.41), false, 1.0, 0.05, &kPaper, false, "", 187.46, 1},
        {"zero quote", quote(0, 0, std::nullopt), true, 1.0, std::nullopt, &kPaper, false,
         "No quote for AAPL — press r", 0, 0},
        {"negative quote", quote(-5, -4, std::nullopt), false, 1.0, 0.05, &kPaper, false, "No quote for AAPL — press r",
         0, 0},
        {"huge ask", quote(10, 1.7e308, std::nullopt), true, 1.0, std::nullopt, &kPaper, false,
         "No quote for AAPL — press r", 0, 0},
        {"NaN figures", quote(kNan, kNan, kNan), true, 1.0, std::nullopt, &kPaper, false, "No quote for AAPL — press r",
         0, 0},
        {"offset through zero", quote(187.41, 187.43, 187.42), false, 1.0, -1000, &kPaper, false,
         "Price -812.59 for AAPL is out of range — check price_offset", 0, 0},
        {"offset to the ceiling", quote(187.41, 187.43, 187.42), true, 1.0, 1e9, &kPaper, false,
         "Price 1000000187.43 for AAPL is out of range — check price_offset", 0, 0},
        {"offset to exactly zero", quote(0.05, 0.06, std::nullopt), false, 1.0, -0.05, &kPaper, false,
         "Price 0.00 for AAPL is out of range — check price_offset", 0, 0},
        {"huge offset", quote(10, 11, 10.5), true, 1.0, 1.7e308, &kPaper, false,
         "Price " + fmt::format("{:.2f}", 1.7e308) + " for AAPL is out of range — check price_offset", 0, 0},
        {"quantity at the limit", quote(10, 11, 10.5), true, 1e9, std::nullopt, &kPaper, false, "", 11, 1e9},
        {"quantity above the limit", quote(10, 11, 10.5), true, 1e9 + 1, std::nullopt, &kPaper, false,
         "Invalid hotkey quantity: 1000000001", 0, 0},
        {"huge quantity", quote(10, 11, 10.5), true, 1e308, std::nullopt, &kPaper, false,
         "Invalid hotkey quantity: " + plain_decimal(1e308), 0, 0},
        {"zero quantity", quote(10, 11, 10.5), true, 0.0, std::nullopt, &kPaper, false, "Invalid hotkey quantity: 0", 0,
         0},
        {"NaN offset", quote(10, 11, 10.5), true, 1.0, kNan, &kPaper, false, "Invalid hotkey price offset: NaN", 0, 0},
        {"live blocked", quote(10, 11, 10.5), true, 1.0, std::nullopt, &kLive, false,
         "Blocked: LIVE-9 is a live account (enable allow_live to trade live)", 0, 0},
        {"unflagged blocked", quote(10, 11, 10.5), true, 1.0, std::nullopt, &kUnflagged, false,
         "Blocked: U1 is a live account (enable allow_live to trade live)", 0, 0},
        {"live allowed", quote(10, 11, 10.5), true, 1.0, std::nullopt, &kLive, true, "", 11, 1},
        {"no account yet", quote(10, 11, 10.5), true, 1.0, std::nullopt, nullptr, false, "", 11, 1},
    };
    for (const auto& c : cases) {
        Decision d = hotkey_limit("AAPL", c.buy, c.qty, c.offset, &c.q, nullptr, {c.acct, c.allow_live});
        // A case with a refusal must fail with exactly that text and is not checked further.
        if (!c.want_error.empty()) {
            EXPECT_FALSE(d) << c.what;
            if (!d) {
                EXPECT_EQ(d.error(), c.want_error) << c.what;
            }
            continue;
        }
        ASSERT_TRUE(d) << c.what << ": " << d.error();
        // Every accepted case expects a DAY limit order without a position effect, at want_px for
        // want_qty.
        EXPECT_EQ(*d,
                  (OrderRequest{"AAPL", c.buy ? "BUY" : "SELL", "LIMIT", c.want_qty, c.want_px, "DAY", std::nullopt}))
            << c.what;
    }
}

TEST(OrderRules, ClosingHalfTakesTheQuoteRulesAndTheGuard) {
    Position p;
    p.symbol = "AAPL";
    p.quantity = -3;
    Instrument ins;
    ins.symbol = "AAPL";
    ins.price_increment = 0.25;
    const PriceQuote q = quote(10.1, 10.2, 10.15);
    Decision d = close_half("AAPL", &p, &q, &ins, {&kPaper, false});
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (OrderRequest{"AAPL", "BUY", "LIMIT", 1.5, 10.25, "DAY", std::string("CLOSING")}));

    const PriceQuote zero_ask = quote(0, 0, std::nullopt);
    // Without an instrument, a zero quote, a live account without allow_live and a missing
    // position are each still refused, each with its own text.
    EXPECT_EQ(close_half("AAPL", &p, &zero_ask, nullptr, {&kPaper, false}).error(), "No quote for AAPL — press r");
    EXPECT_EQ(close_half("AAPL", &p, &q, nullptr, {&kLive, false}).error(),
              "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(close_half("AAPL", nullptr, &q, nullptr, {&kPaper, false}).error(), "No open position in AAPL");
    p.quantity = 5e9;  // half of it is past what any order may carry
    // Half of 5e9 is 2.5e9, above kMaxQuantity (1e9), so it is refused with the hotkey's quantity
    // text.
    EXPECT_EQ(close_half("AAPL", &p, &q, nullptr, {&kPaper, false}).error(), "Invalid hotkey quantity: 2500000000");
}

// Form fields are typed text. The symbol is trimmed and comes back as "AAPL" from " aapl ", and
// the quantity must be a number above zero and at most 1e9. A limit order needs a price, while a
// market order may leave it empty.
TEST(OrderRules, FormOrderChecksItsFields) {
    struct Case {
        const char *symbol, *qty, *price;
        bool limit;
        const Account* acct;
        std::string want;  // the refusal, or empty
    } cases[] = {
        {" aapl ", "5", "150.25", true, &kPaper, ""},
        {"AAPL", "1000000000", "1", true, &kPaper, ""},
        {"AAPL", "1000000000.5", "1", true, &kPaper, "Enter valid quantity"},
        {"AAPL", "99999999999999999999", "1", true, &kPaper, "Enter valid quantity"},
        {"AAPL", "0", "1", true, &kPaper, "Enter valid quantity"},
        {"AAPL", "5", "", true, &kPaper, "Enter valid price"},
        {"AAPL", "5", "", false, &kPaper, ""},
        {"  ", "5", "1", true, &kPaper, "Enter symbol"},
        {"AAPL", "5", "1", true, &kLive, "Blocked: LIVE-9 is a live account (enable allow_live to trade live)"},
    };
    for (const auto& c : cases) {
        // Every case is a DAY buy without a tick; only the symbol, quantity, price, order type and
        // account change.
        Decision d = form_order({c.symbol, c.qty, c.price, true, c.limit, true}, {c.acct, false});
        if (!c.want.empty()) {
            EXPECT_FALSE(d) << c.symbol << " " << c.qty;
            if (!d) {
                EXPECT_EQ(d.error(), c.want);
            }
            continue;
        }
        ASSERT_TRUE(d) << c.symbol << " " << c.qty << ": " << d.error();
        EXPECT_EQ(d->symbol, "AAPL");
        EXPECT_EQ(d->order_type, c.limit ? "LIMIT" : "MARKET");
        // A market order must come back with no limit price at all.
        EXPECT_EQ(d->limit_price.has_value(), c.limit);
    }
}

// Whether a typed price lies on the tick is read off its decimal digits: 187.41 is 18741 cents,
// although 187.41 / 0.01 in binary is not a whole number.
TEST(OrderRules, TypedPricesOnTheTick) {
    struct Case {
        const char* price;
        double tick;
        std::optional<bool> want;
    } cases[] = {
        {"187.41", 0.01, true},
        {"187.4", 0.01, true},
        {"187.415", 0.01, false},
        {"187.4100", 0.01, true},  // trailing zeros say nothing more
        {"150", 0.01, true},
        {"150.", 0.05, true},
        {".05", 0.05, true},
        {".03", 0.05, false},
        {"6172.75", 0.25, true},
        {"6172.7", 0.25, false},
        {"1.1", 0.1, true},
        {"0.3", 0.1, true},
        {"0.0001", 0.0001, true},
        {"0.00015", 0.0001, false},
        {"100", 5, true},
        {"102", 5, false},
        {"99999999999", 0.01, true},
        {"123456789012345678901234567890", 3, true},  // longer than any integer type
        {"123456789012345678901234567891", 3, false},
        {"1.000000000000000000000000000001", 0.01, false},
        {"0.3", 0.03, true},
        {"0.31", 0.03, false},
        {"1", 0, std::nullopt},  // no usable tick
        {"1", -0.01, std::nullopt},
        {"1", kNan, std::nullopt},
        {"1", kInf, std::nullopt},
        {"1", 1e300, std::nullopt},  // more digits than the check holds
        {"1.2.3", 0.01, std::nullopt},
        {"", 0.01, std::nullopt},
    };
    // Worked: 0.3 on 0.03 is 30 hundredths over 3 hundredths, 10 ticks, while 0.31 gives 31 over
    // 3, not whole. The thirty-digit text has digit sum 135, a multiple of 3, and the one ending
    // in 1 is one past it. A text with two points, or an empty one, gives no answer.
    for (const auto& c : cases) EXPECT_EQ(on_tick(c.price, c.tick), c.want) << c.price << " on " << c.tick;
}

// A limit price off a known tick is refused, otherwise the typed value is kept. For example,
// 187.43 on 0.05 is refused, while 187.45 is 3749 ticks. The refusal quotes the price without its
// spaces and the tick as its shortest decimal.
TEST(OrderRules, FormPriceOffTheTickIsRefused) {
    struct Case {
        const char* price;
        Opt tick;
        bool limit;
        std::string want;  // the refusal, or empty
    } cases[] = {
        {"187.41", 0.01, true, ""},
        {" 187.43 ", 0.05, true, "Price 187.43 is not a multiple of the tick 0.05"},
        {"187.45", 0.05, true, ""},
        {"6172.6", 0.25, true, "Price 6172.6 is not a multiple of the tick 0.25"},
        {"0.00015", 0.0001, true, "Price 0.00015 is not a multiple of the tick 0.0001"},
        {"187.413", std::nullopt, true, ""},  // no tick known: the price as typed
        {"187.43", 0.05, false, ""},          // a market order carries no price
        {"187.43", 0.0, true, ""},            // a tick of nothing is no tick
    };
    for (const auto& c : cases) {
        // Each case buys one unit on a paper account, with the tick passed as the third argument.
        Decision d = form_order({"AAPL", "1", c.price, true, c.limit, true}, {&kPaper, false}, c.tick);
        if (c.want.empty()) {
            ASSERT_TRUE(d) << c.price << ": " << d.error();
            if (c.limit) {
                // An accepted limit price equals the typed text read as a number, so 187.413
                // without a tick stays 187.413.
                EXPECT_EQ(d->limit_price, parse_positive_number(c.price));
            }
        } else {
            ASSERT_FALSE(d) << c.price;
            EXPECT_EQ(d.error(), c.want);
        }
    }
}

// An unshown account is blocked as live unless allow_live is set. A shown account decides on its
// own, and with neither there is nothing to block.
TEST(OrderRules, AnAccountNotShownIsRefusedAsLive) {
    const std::string handle_account = "LIVE-9";
    EXPECT_EQ(live_block({nullptr, false, &handle_account}),
              "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(live_block({nullptr, true, &handle_account}), std::nullopt);
    EXPECT_EQ(live_block({nullptr, false}), std::nullopt);                   // before any account is known
    EXPECT_EQ(live_block({&kPaper, false, &handle_account}), std::nullopt);  // the account shown decides
    // form_order applies the same guard and returns the same refusal text.
    EXPECT_EQ(form_order({"AAPL", "1", "1", true, true, true}, {nullptr, false, &handle_account}).error(),
              "Blocked: LIVE-9 is a live account (enable allow_live to trade live)");
}

// Conversion truncates towards zero and refuses what does not fit. -2^63 is exactly INT64_MIN,
// while 2^63 (9223372036854775808) is one past INT64_MAX and gives none.
TEST(OrderRules, WholeNumbersAreRefusedBeyondTheRangeNotClamped) {
    EXPECT_EQ(to_int64(2.7), 2);
    EXPECT_EQ(to_int64(-2.7), -2);
    EXPECT_EQ(to_int64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(to_int64(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(to_int64(1e300), std::nullopt);
    EXPECT_EQ(to_int64(-1e300), std::nullopt);
    EXPECT_EQ(to_int64(kNan), std::nullopt);
}

// A paper account passes, and so does a live one with allow_live. A live one without it gives a
// LiveAccountGuard error carrying the paper flag false. No account at all is refused as "unknown"
// only when refuse_unknown is set.
TEST(OrderRules, ConnectGuard) {
    EXPECT_FALSE(connect_guard(kPaper, false, true));
    EXPECT_FALSE(connect_guard(kLive, true, true));
    auto live = connect_guard(kLive, false, false);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->kind(), Error::Kind::LiveAccountGuard);
    EXPECT_EQ(live->paper_money(), std::optional<bool>(false));
    auto unknown = connect_guard(std::nullopt, false, true);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->text(), "unknown");
    EXPECT_FALSE(connect_guard(std::nullopt, false, false));
}

}  // namespace
}  // namespace kelvix::trading
