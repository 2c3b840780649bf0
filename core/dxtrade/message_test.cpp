/*
 * Checks the decoding of DXtrade push messages end to end: each case is wrapped into a one-message
 * envelope, parsed by parse_atmosphere_frame, and the resulting variant is inspected. The cases
 * cover which bodies decode and which fall back to Unknown with the body kept, the fill-ins of
 * ORDERS entries, quotes, trades and account ids, the rejection lines written to standard error,
 * routes, settings, ladders, time and sales, and the reader of summary figures.
 */
#include "core/dxtrade/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/dxtrade/frame.h"

namespace kelvix::dxtrade {
namespace {

DxTradeMessage one(const std::string& type, const std::string& body, const std::string& account = "null") {
    auto f = parse_atmosphere_frame(R"({"type":")" + type + R"(","accountId":)" + account + R"(,"body":)" + body + "}");
    EXPECT_EQ(f.messages.size(), 1u) << body;
    if (f.messages.empty()) return msg::Unknown{"<none>", {}};
    return std::move(f.messages.front());
}

bool is_unknown(const DxTradeMessage& m) { return std::holds_alternative<msg::Unknown>(m); }

// Captures what the process writes to standard error while `fn` runs.
template <class F>
std::string capture_stderr(F fn) {
    // mkstemp rewrites the trailing X's in place, so the template must be a writable array rather
    // than a literal.
    char path[] = "/tmp/kelvix-stderr-XXXXXX";
    int fd = mkstemp(path);
    // Flushing before the redirect keeps output buffered earlier from landing in the capture.
    fflush(stderr);
    // The original standard error is kept on a spare descriptor so it can be put back afterwards.
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Pushes what fn wrote into the file before descriptor 2 is restored.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// Each row is a type text, a body and whether it decodes to its variant; a failing body gives
// Unknown. Type text matches exactly ("orders" and "ORDERS " fail), numbers given as text,
// fractions where whole numbers are read and a date of 2^63 all fail, an accounts array of six
// items reads while seven fail, and a MESSAGE needs upper-case category and status and a reject
// reason.
TEST(MessageDispatch, WhichBodiesDecodeAndWhichGiveUnknown) {
    struct Case {
        std::string type, body;
        bool decodes;
    };
    const Case cases[] = {
        {"ORDERS", "[]", true},
        {"ORDERS", "{}", false},
        {"ORDERS", R"([{"orderId":1},{"orderId":2,"version":"3"}])", false},
        {"orders", "[]", false},
        {"ORDERS ", "[]", false},
        {"POSITIONS", R"([{"quantity":10}])", true},
        {"POSITIONS", R"([{"quantity":"10"}])", false},
        {"INSTRUMENTS", R"([{"currencyPrecision":2.5}])", false},
        {"ACCOUNTS", "{}", true},
        {"ACCOUNTS", R"({"availableAccounts":null})", false},
        {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"X"}]})", false},  // id required
        {"ACCOUNTS", R"({"availableAccounts":[{"id":null}]})", true},
        {"ACCOUNTS", R"({"currentAccount":{"id":1,"paperMoney":"true"}})", false},
        {"ACCOUNTS", R"({"currentAccount":[1,"C",true,"CASH",["STOCK"],"USD"]})", true},  // array form
        {"ACCOUNTS", R"({"currentAccount":[1,"C",true,"CASH",["STOCK"],"USD",7]})", false},
        {"ACCOUNT_METRICS", "{}", false},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})", false},
        {"ACCOUNT_METRICS", R"({"allMetrics":{}})", true},
        {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})", false},
        {"QUOTE", "[]", true},
        {"QUOTE", "{}", false},
        {"QUOTE", R"([{"symbol":"A","date":1.5}])", false},
        {"QUOTE", R"([{"symbol":"A","date":9223372036854775808}])", false},
        {"TRADE", R"([{"symbol":"A","volume":2.0}])", false},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"nan","dayOpen":"12.5","prevDayClose":null}])", true},
        {"SUMMARY", R"([{"dayHigh":"abc"}])", false},
        {"SUMMARY", R"([{"dayHigh":true}])", false},
        {"SUMMARY", R"([{"dayHigh":" 1"}])", false},
        {"SUMMARY", "{}", false},
        {"SHORT_LOCATE_DESTINATIONS", "{}", true},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})", false},
        {"SHORT_LOCATE_UPDATE", R"({"id":5})", false},
        {"SHORT_LOCATE_UPDATE", R"({"symbol":"A"})", false},
        {"SHORT_LOCATE_QUOTE", R"({"requestId":"R"})", true},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"accountId":2}])", false},
        {"SHORT_LOCATE_ORDER", R"([{"accountId":"2"}])", false},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"state":null}])", false},  // default fields refuse null
        {"QAVN_DEFAULT_BROKERAGE_ROUTING", "{}", false},
        {"QAVN_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"BUY":1}}})", false},
        {"QAVN_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"BUY":"ARCA"}}})", true},
        {"USER_SETTINGS", R"({"settings":{"a":"1","b":true}})", false},
        {"USER_SETTINGS", R"({"settings":{"a":"1"}})", true},
        {"LADDER", R"([{"bids":[]}])", false},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":1.5}]}])",
         false},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2}]}])", false},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2,"size":3}]}])", true},
        {"MESSAGE", "{}", false},
        {"MESSAGE", R"([{"messageCategory":"trade_log","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}}])",
         false},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"Rejected","rejectReason":"r"}}])",
         false},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}}])", false},
        {"HEARTBEAT", "null", false},
    };
    for (const auto& c : cases) {
        auto m = one(c.type, c.body);
        EXPECT_EQ(!is_unknown(m), c.decodes) << c.type << " " << c.body;
        if (const auto* u = std::get_if<msg::Unknown>(&m)) {
            // The body is kept exactly as it came (no members added by lookups).
            EXPECT_EQ(u->msg_type, c.type);
            // Comparing with a fresh parse catches members a lookup would add, since the non-const
            // operator[] of nlohmann::json inserts a null for a missing key.
            EXPECT_EQ(u->raw.get(), nlohmann::json::parse(c.body)) << c.body;
        }
    }
}

// Envelope account 12345 fills each order without an account. Order 1: quantity -5 gives SELL,
// timeInForce gives tif, createdTime 0 ms gives the epoch and lastFillTime 1000 gives one second
// later, ahead of modifiedTime; from instruments {"MSFT":1,"AAPL":2} AAPL is expected.
TEST(MessageDispatch, OrderFillIns) {
    auto m = one("ORDERS", R"([
        {"orderId":1,"quantity":-5,"timeInForce":"DAY","createdTime":0,"lastFillTime":1000,"modifiedTime":5000,
         "instruments":{"MSFT":1,"AAPL":2}},
        {"orderId":2,"account":"","quantity":0,"modifiedTime":5000,"instruments":["X"]},
        {"orderId":3,"side":"BUY","quantity":-1,"tif":"GTC","timeInForce":"DAY","issueTime":"","instruments":{}},
        {"orderId":4,"createdTime":-1}
    ])",
                 "12345");
    auto& o = std::get<msg::Orders>(m);
    EXPECT_EQ(o.account_id, "12345");
    ASSERT_EQ(o.orders.size(), 4u);
    const Order& a = o.orders[0];
    EXPECT_EQ(a.account, "12345");
    EXPECT_EQ(a.instrument, "AAPL");
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "DAY");
    EXPECT_EQ(a.issue_time, "1970-01-01T00:00:00Z");
    EXPECT_EQ(a.transaction_time, "1970-01-01T00:00:01Z");
    // Order 2: quantity 0 gives BUY, an instruments array gives no instrument, and with no
    // lastFillTime the transaction time comes from modifiedTime 5000, five seconds past the epoch.
    const Order& b = o.orders[1];
    EXPECT_EQ(b.account, "");  // present, even empty, is never replaced
    EXPECT_EQ(b.instrument, std::nullopt);
    EXPECT_EQ(b.side, "BUY");
    EXPECT_EQ(b.tif, std::nullopt);
    EXPECT_EQ(b.issue_time, std::nullopt);
    EXPECT_EQ(b.transaction_time, "1970-01-01T00:00:05Z");
    // Order 3: present fields win over derived ones, so BUY stands despite quantity -1, tif GTC
    // over timeInForce DAY, and issueTime "" stays; with no time fields no transaction time is
    // set.
    const Order& c = o.orders[2];
    EXPECT_EQ(c.side, "BUY");
    EXPECT_EQ(c.tif, "GTC");
    EXPECT_EQ(c.issue_time, "");
    EXPECT_EQ(c.instrument, std::nullopt);
    EXPECT_EQ(c.transaction_time, std::nullopt);
    // Order 4 has no quantity, so no side is derived.
    EXPECT_EQ(o.orders[3].side, std::nullopt);
    EXPECT_EQ(o.orders[3].issue_time, "");  // no valid time: present and empty

    // With a null envelope account the message's account id is empty and orders keep no account at
    // all rather than an empty one.
    auto none = one("ORDERS", R"([{"orderId":1}])");
    EXPECT_EQ(std::get<msg::Orders>(none).account_id, "");
    EXPECT_EQ(std::get<msg::Orders>(none).orders[0].account, std::nullopt);
}

// Quote entries without a symbol are dropped while an empty symbol is kept, so three entries give
// two; markPrice fills the fourth slot of PriceQuote, the same one a trade's last fills.
TEST(MessageDispatch, QuotesTradesAndAccountIds) {
    auto q = std::get<msg::Quotes>(one("QUOTE", R"([{"symbol":"AAPL","bid":1.5,"markPrice":1.6,"date":5000},{"bid":1},
                                                    {"symbol":"","ask":5}])"));
    ASSERT_EQ(q.quotes.size(), 2u);
    EXPECT_EQ(q.quotes[0], (PriceQuote{"AAPL", 1.5, std::nullopt, 1.6, 5000, std::nullopt}));
    EXPECT_EQ(q.quotes[1], (PriceQuote{"", std::nullopt, 5.0, std::nullopt, std::nullopt, std::nullopt}));

    // For a trade, volume 100 fills the last slot and quantity is not read.
    auto t = std::get<msg::Trades>(one("TRADE", R"([{"symbol":"X","last":3,"volume":100,"quantity":7}])"));
    ASSERT_EQ(t.quotes.size(), 1u);
    EXPECT_EQ(t.quotes[0], (PriceQuote{"X", std::nullopt, std::nullopt, 3.0, std::nullopt, 100}));

    EXPECT_TRUE(std::get<msg::Summaries>(one("SUMMARY", R"([{"symbol":"A","dayHigh":1}])")).quotes.empty());
    // AccountMetrics takes its id from the envelope's accountId, not from the body.
    EXPECT_EQ(
        std::get<msg::AccountMetrics>(one("ACCOUNT_METRICS", R"({"allMetrics":{"equity":2}})", "\"A1\"")).account_id,
        "A1");

    // ACCOUNT_SWITCHED reads the body's accountId: a number becomes its text, 42 as "42", and a
    // null, a missing member or a body that is not an object gives an empty id while still
    // decoding.
    const std::pair<const char*, const char*> switched[] = {
        {R"({"accountId":"ACC1"})", "ACC1"},
        {R"({"accountId":42})", "42"},
        {R"({"accountId":null})", ""},
        {"null", ""},
        {R"(["ACC1"])", ""},
        {R"({})", ""},
    };
    for (const auto& [body, id] : switched)
        EXPECT_EQ(std::get<msg::AccountSwitched>(one("ACCOUNT_SWITCHED", body)).account_id, id) << body;

    // Account numbers become text, id 123 as "123", and a null id gives an empty one.
    Account a = into_normalized(*read_dxtrade_account(nlohmann::json::parse(
        R"({"id":123,"accountCode":"C","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["S"],"currency":"USD"})")));
    EXPECT_EQ(a, (Account{"123", "C", "MARGIN", std::vector<std::string>{"S"}, "USD", true}));
    EXPECT_EQ(into_normalized(*read_dxtrade_account(nlohmann::json::parse(R"({"id":null})"))).id, "");
}

// Six entries give three rejections: the one with an empty reason, the one without parametersTO
// and the bare number 5 are skipped without turning the message into Unknown. An empty orderKey
// wins over orderCode C1, orderCode C2 is used when orderKey is absent, and a numeric orderKey 7
// gives an empty code.
TEST(MessageDispatch, RejectionsPrintOneEscapedLineEach) {
    DxTradeMessage m = msg::Unknown{};
    std::string err = capture_stderr([&] {
        m = one("MESSAGE", R"([
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"AAPL",
             "rejectReason":"No funds\n\u001b[2J","orderKey":"","orderCode":"C1"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"MSFT","rejectReason":""}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r2","orderCode":"C2"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r3","orderKey":7}},
            {"messageCategory":"TRADE_LOG"},
            5
        ])");
    });
    auto& r = std::get<msg::OrderRejectReasons>(m).rejections;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (OrderRejection{"", "AAPL", "No funds\n\x1b[2J"}));
    EXPECT_EQ(r[1], (OrderRejection{"C2", "", "r2"}));
    EXPECT_EQ(r[2], (OrderRejection{"", "", "r3"}));
    // The newline and escape byte in the reason come out as \n and \x1b, so each rejection stays
    // on one line and the escape sequence does not reach the terminal.
    EXPECT_EQ(err,
              "[ws] ORDER REJECTED: symbol=AAPL reason=No funds\\n\\x1b[2J\n"
              "[ws] ORDER REJECTED: symbol= reason=r2\n"
              "[ws] ORDER REJECTED: symbol= reason=r3\n");
    // A MESSAGE body that fails to decode writes nothing.
    EXPECT_EQ(capture_stderr([] { one("MESSAGE", "{}"); }), "");
}

// Settings ignore members beside settings, a book without asks gets an empty side, a market maker
// with only exchangeCode gets 0 in its second field, and absent time-and-sale fields stay empty.
TEST(MessageDispatch, RoutesSettingsLadderAndPrints) {
    auto r = std::get<msg::DefaultRoutes>(
        one("QAVN_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"BUY":"ARCA"}}})"));
    EXPECT_EQ(r.routes.at("STOCK").at("BUY"), "ARCA");
    auto s = std::get<msg::UserSettings>(one("USER_SETTINGS", R"({"settings":{"a":"1"},"other":5})"));
    EXPECT_EQ(s.settings, (SettingsMap{{"a", "1"}}));
    auto l = std::get<msg::Ladder>(one("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
        "bids":[{"price":1,"size":2,"marketMakerTOs":[{"exchangeCode":"NSDQ"}]}]}])"));
    ASSERT_EQ(l.books.size(), 1u);
    EXPECT_TRUE(l.books[0].asks.empty());
    EXPECT_EQ(l.books[0].bids[0].market_maker_t_os, (std::vector<LadderExchangeWire>{{"NSDQ", 0}}));
    auto t =
        std::get<msg::TimeAndSale>(one("TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2,"size":3}]}])"));
    EXPECT_EQ(t.symbols[0].list[0], (TimeAndSaleEntryWire{1, std::nullopt, 2.0, 3.0, std::nullopt}));
}

// An empty outer optional means the figure was refused; an empty inner one means no figure: null,
// the text NaN in either case, or an absent member passed as nullptr. Numbers and decimal text
// read; other text, booleans, arrays and empty text are refused.
TEST(WireRecords, SummaryFigureReader) {
    using R = std::optional<std::optional<double>>;
    const std::pair<const char*, R> cases[] = {
        {"null", R(std::in_place)},
        {"\"NaN\"", R(std::in_place)},
        {"\"nan\"", R(std::in_place)},
        {"\"12.5\"", R(12.5)},
        {"3", R(3.0)},
        {"\"abc\"", std::nullopt},
        {"true", std::nullopt},
        {"[]", std::nullopt},
        {"\"\"", std::nullopt},
        // Any decimal text reads: a "+" sign, and values past the double range as the nearest one.
        {"\"+1.5\"", R(1.5)},
        {"\"1e400\"", R(HUGE_VAL)},
        {"\"-1e400\"", R(-HUGE_VAL)},
        {"\"1e-400\"", R(0.0)},
        {"\"+-1\"", std::nullopt},
        {"\"++1\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        auto v = nlohmann::json::parse(in);
        EXPECT_EQ(deserialize_nan_as_none(&v), out) << in;
    }
    EXPECT_EQ(deserialize_nan_as_none(nullptr), R(std::in_place));
}

}  // namespace
}  // namespace kelvix::dxtrade
