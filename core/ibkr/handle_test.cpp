/*
 * Drives IbkrHandle against a scripted fake TWS. Each test opens a session with extra reply rules,
 * calls the handle, and checks both the returned text and the lines the fake received. A rule
 * matches a received line by its leading code and, optionally, by numbered '|'-separated fields,
 * then sends back canned lines, sleeps or closes; placeholders such as {1} and {2} in replies are
 * filled in by the fake. Most tests end with a disconnect.
 */
#include "core/ibkr/handle.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ibkr/connect.h"
#include "tests/fake_tws/ibkr_session.h"

namespace kelvix::ibkr {
namespace {

using kelvix::testing::FakeTws;
using namespace testing;

// handle() casts the session's handle to IbkrHandle, which holds only when connect succeeded and
// set it.
struct Session {
    std::unique_ptr<FakeTws> fake;
    BrokerSession session;
    IbkrHandle& handle() { return static_cast<IbkrHandle&>(*session.handle); }
};

// EXPECT rather than ASSERT lets a failed start still return a Session, whose empty handle each
// test then checks with ASSERT_TRUE.
Session open_session(const std::string& rules_first = "") {
    Session s;
    s.fake = std::make_unique<FakeTws>(session_script(rules_first));
    EXPECT_TRUE(s.fake->ok());
    auto r = connect(config_for(*s.fake));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (r) s.session = std::move(*r);
    return s;
}

TEST(IbkrHandle, PlacesStockOrdersWithTheExactFields) {
    // The capture collects the handle's stderr log, which the last test reads back.
    StderrCapture err;
    auto s = open_session(kNoOpenOrders);
    ASSERT_TRUE(s.session.handle);
    // The stop price, "Open" and the instrument id go to parameters place_order does not use.
    auto lmt = s.handle().place_order("AAPL", "SELL", "LIMIT", 10, 189.25, 180.0, "GTC", "Open", "265598");
    ASSERT_TRUE(lmt) << lmt.error().to_string();
    EXPECT_EQ(*lmt, "Order 1 submitted");
    // Waits for the first received line starting with "3" before reading it back.
    ASSERT_TRUE(s.fake->wait_for("3"));
    // IB's own client writes this line for the same order (order id 1, account DU111).
    EXPECT_EQ(
        s.fake->received_of("3")[0],
        "3|1|0|AAPL|STK||0.0|||SMART||USD|||||SELL|10|LMT|189.25||GTC||DU111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|"
        "||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|"
        "1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||"
        "1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||");
    struct Case {
        std::string side, tif, action, tws_tif;
    };
    // "buy" is not the exact BUY, so it goes out as SELL, and "gtc" falls to DAY.
    Case cases[] = {{"BUY", "IOC", "BUY", "IOC"}, {"buy", "gtc", "SELL", "DAY"}, {"SELL", "DAY", "SELL", "DAY"}};
    // Ids continue from the limit order's 1.
    int id = 2;
    for (auto& c : cases) {
        auto r = s.handle().place_order("MSFT", c.side, "MARKET", 3, std::nullopt, std::nullopt, c.tif, std::nullopt,
                                        std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fmt::format("Order {} submitted", id));
        ASSERT_TRUE(s.fake->wait_for("3|" + std::to_string(id) + "|"));
        std::string line = s.fake->received_of("3|" + std::to_string(id) + "|")[0];
        // Checks the run of fields from the action through the account: side, quantity 3, MKT, two
        // empty fields, the time in force and DU111.
        EXPECT_NE(line.find("|" + c.action + "|3|MKT|||" + c.tws_tif + "||DU111|"), std::string::npos) << line;
        ++id;
    }
    s.session.handle->disconnect();
}

// TWS says next valid id 1 while it lists orders 1 and 2 (another client's, or this program's
// from before a reconnect under a new client id): a new order takes an id above them, so that
// each order keeps its own id and a cancel reaches the order meant.
TEST(IbkrHandle, NewOrdersTakeIdsAboveEveryListedOrder) {
    StderrCapture err;
    // Request 16 is answered per connection: the first time on connection 1 with orders 1 and 2,
    // on connection 2 with 1, 2 and 3, and otherwise with 1, 2 and 40. A cancel gets a Cancelled
    // status back.
    std::string rules = R"({"when": "16", "conn": 1, "times": 1, "reply": ["OO1", "OO2", "53|1|"]},
                           {"when": "16", "conn": 2, "reply": ["OO1", "OO2", "OO3", "53|1|"]},
                           {"when": "16", "reply": ["OO1", "OO2", "OO40", "53|1|"]},
                           {"when": "4", "reply": ["3|{2}|Cancelled|0|10|0|600745657|0|0|2001||0|"]})";
    for (auto [key, line] :
         {std::pair{"OO1", open_order_line(1, "AAPL", "SELL", "LMT", "190", "GTC", "DU111", "Submitted")},
          {"OO2", open_order_line(2, "TSLA", "BUY", "LMT", "250", "DAY", "DU111", "Submitted")},
          {"OO3", open_order_line(3, "MSFT", "BUY", "LMT", "410", "DAY", "DU111", "Submitted")},
          {"OO40", open_order_line(40, "IBM", "BUY", "LMT", "180", "DAY", "DU111", "Submitted")}}) {
        // Each key is matched with its closing quote, and every occurrence is replaced, since OO1
        // and OO2 appear in all three order rules; the quote itself is kept.
        for (size_t at; (at = rules.find(std::string(key) + "\"")) != std::string::npos;)
            rules.replace(at, std::string_view(key).size(), line);
    }
    auto s = open_session(rules);
    ASSERT_TRUE(s.session.handle);
    // The snapshot holds the two orders of the first answer.
    ASSERT_EQ(s.session.snapshot.orders.size(), 2u);
    auto placed = s.handle().place_order("MSFT", "BUY", "LIMIT", 10, 410.0, {}, "DAY", {}, {});
    ASSERT_TRUE(placed);
    // Id 3 rather than TWS's 1, since 1 and 2 are already listed.
    EXPECT_EQ(*placed, "Order 3 submitted");
    ASSERT_TRUE(s.fake->wait_for("3|3|0|MSFT|"));
    // The listed AAPL order is cancelled by its own id.
    ASSERT_TRUE(s.handle().cancel_order("DU111", "1"));
    // The cancel line carries the listed id unchanged.
    EXPECT_EQ(s.fake->received_of("4"), std::vector<std::string>{"4|1|1||"});

    // Orders a refresh lists count as well.
    ASSERT_TRUE(s.handle().get_orders());
    // The refresh hit the third rule and listed order 40, so the next id is 41.
    auto after_refresh = s.handle().place_order("NVDA", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_TRUE(after_refresh);
    EXPECT_EQ(*after_refresh, "Order 41 submitted");
    s.session.handle->disconnect();

    // After a reconnect (a new client id), TWS counts from 1 again and lists this program's
    // earlier order 3 too.
    auto again = connect(config_for(*s.fake));
    ASSERT_TRUE(again) << again.error().to_string();
    // The reconnect is connection 2, whose list ends at order 3, so the next id is 4.
    auto next = again->handle->place_order("AMZN", "SELL", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "Order 4 submitted");
    again->handle->disconnect();
}

// Disconnects first to show that the input checks run before the client is asked for: only the
// third, valid order meets the disconnected error.
TEST(IbkrHandle, RefusesBadOrdersBeforeContactingTws) {
    StderrCapture err;
    auto s = open_session();
    ASSERT_TRUE(s.session.handle);
    s.session.handle->disconnect();
    auto no_price = s.handle().place_order("AAPL", "BUY", "LIMIT", 1, std::nullopt, std::nullopt, "DAY", {}, {});
    ASSERT_FALSE(no_price);
    EXPECT_EQ(no_price.error().to_string(), "config error: Limit price required for LIMIT orders");
    auto stop = s.handle().place_order("AAPL", "BUY", "STOP_LIMIT", 1, 1.0, 1.0, "DAY", {}, {});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().text(), "Unsupported order type: STOP_LIMIT");
    auto gone = s.handle().place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "IBKR client disconnected");
    // No place-order line ever reached the fake.
    EXPECT_TRUE(s.fake->received_of("3").empty());
}

TEST(IbkrHandle, CancelWaitsForTheCancelledStatusOrARefusal) {
    StderrCapture err;
    // For id 42 the fake sends PendingCancel, pauses, then Cancelled and notice 202; for 43 it
    // sends two notices, the second a refusal.
    auto s = open_session(R"(
      {"when": "4", "fields": {"2": "42"}, "reply": ["3|42|PendingCancel|0|10|0|1|0|0|2001||0|", {"sleep": 0.2}, "3|42|Cancelled|0|10|0|1|0|0|2001||0|", "4|2|42|202|Order Canceled - reason:||"]},
      {"when": "4", "fields": {"2": "43"}, "reply": ["4|2|43|2109|Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored||", "4|2|43|10148|OrderId 43 that needs to be cancelled cannot be cancelled, state: Filled.||"]})");
    ASSERT_TRUE(s.session.handle);
    auto ok = s.handle().cancel_order("DU111", "+42");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, "Order 42 cancelled");
    EXPECT_EQ(s.fake->received_of("4")[0], "4|1|42||");

    auto refused = s.handle().cancel_order("DU111", "43");
    ASSERT_FALSE(refused);
    // The first notice for 43 was passed over; the refusal's code and text make up the error.
    EXPECT_EQ(refused.error().text(),
              "Cancel rejected: 10148 OrderId 43 that needs to be cancelled cannot be cancelled, state: Filled.");

    // A trailing space, a decimal point, values one past each 32-bit bound, an empty id, a lone
    // sign and a letter are all refused before anything is sent, so the fake's count of cancel
    // lines stays at two.
    for (const char* bad : {"42 ", "4.2", "2147483648", "-2147483649", "", "+", "x1"}) {
        auto r = s.handle().cancel_order("DU111", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), fmt::format("Invalid order ID: {}", bad));
    }
    EXPECT_EQ(s.fake->received_of("4").size(), 2u);
    s.session.handle->disconnect();
    auto gone = s.handle().cancel_order("DU111", "42");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "IBKR client disconnected");
}

TEST(IbkrHandle, CancelWithoutAnswerSucceedsAfterItsBound) {
    StderrCapture err;
    // The only rule closes the connection when a cancel for id 9 arrives; other cancels get no
    // answer at all.
    auto s = open_session(R"({"when": "4", "fields": {"2": "9"}, "reply": [{"close": true}]})");
    ASSERT_TRUE(s.session.handle);
    auto started = std::chrono::steady_clock::now();
    // Id -7 matches no rule, so the wait runs its full bound and still reports success; the
    // margins allow for timer slack.
    auto r = s.handle().cancel_order("DU111", "-7");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Order -7 cancelled");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kCancelBound - 100ms);
    EXPECT_LT(took, kCancelBound + 2s);
    // The end of the answer stream also ends the wait, quickly.
    started = std::chrono::steady_clock::now();
    // The close ends the answer stream, which ends the wait well before the bound.
    auto closed = s.handle().cancel_order("DU111", "9");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "Order 9 cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto after = s.handle().cancel_order("DU111", "10");
    ASSERT_FALSE(after);  // the connection is gone, so the cancel cannot be sent
    // The error begins with the client's own "connection reset" text.
    EXPECT_EQ(after.error().text().rfind("Failed to cancel order: connection reset", 0), 0u) << after.error().text();
    s.session.handle->disconnect();
}

TEST(IbkrHandle, SymbolSearchAndInstrumentInfo) {
    StderrCapture err;
    // The AAPL search yields two descriptions, the second with an unnamed security type and no
    // description. TSLA gives a full detail record; ODD a zero minimum tick, a multiplier and two
    // trading-hour segments; NONE only an end; BAD and ERR error notices.
    auto s = open_session(R"(
      {"when": "81", "fields": {"2": "AAPL"}, "reply": ["79|{1}|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|APPLE INC||38708077|AAPL|XYZ|MEXI|MXN|0|||"]},
      {"when": "81", "fields": {"2": "BAD"}, "reply": ["4|2|{1}|321|Error validating request||"]},
      {"when": "9", "fields": {"4": "TSLA"}, "reply": ["10|{2}|TSLA|STK||0||SMART|USD|TSLA|NMS|NMS|76792991|0.01||LMT|SMART|1|0|TESLA INC|NASDAQ|||||US/Eastern|20221229:0400-20221229:2000;20221230:0400-20221230:2000;20221231:CLOSED|x|||0|", "52|1|{2}|"]},
      {"when": "9", "fields": {"4": "ODD"}, "reply": ["10|{2}|ODD|STK||0||SMART|USD|ODD|NMS|NMS|5|0|100|LMT|SMART|1|0|ODD CORP|NASDAQ|||||US/Eastern|a;b|x|||0|", "52|1|{2}|"]},
      {"when": "9", "fields": {"4": "NONE"}, "reply": ["52|1|{2}|"]},
      {"when": "9", "fields": {"4": "ERR"}, "reply": ["4|2|{2}|200|No security definition has been found for the request||"]})");
    ASSERT_TRUE(s.session.handle);
    auto found = s.handle().search_symbol("AAPL");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 2u);
    // The exchange is SMART whatever the description says, and the id is the contract id as text.
    EXPECT_EQ((*found)[0],
              (SymbolSuggest{std::nullopt, "265598", "AAPL", "APPLE INC", "Stock", "Exchange(\"SMART\")"}));
    EXPECT_EQ((*found)[1].instrument_type, "Other(\"XYZ\")");
    EXPECT_FALSE((*found)[1].description);
    auto bad = s.handle().search_symbol("BAD");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Symbol search failed: TWS error 321: Error validating request");
    // Non-ASCII search text comes back as an invalid-character error.
    auto bad_text = s.handle().search_symbol("\xC3\x84");
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().text().rfind("Symbol search failed: invalid character", 0), 0u);

    auto tsla = s.handle().get_instrument_info("TSLA");
    ASSERT_TRUE(tsla) << tsla.error().to_string();
    EXPECT_EQ(tsla->id, "76792991");
    EXPECT_EQ(tsla->symbol, "TSLA");
    EXPECT_EQ(tsla->description, "TESLA INC");
    EXPECT_EQ(tsla->instrument_type, "Stock");
    EXPECT_EQ(tsla->currency, "USD");
    EXPECT_EQ(tsla->price_increment, 0.01);
    // TSLA has no multiplier, so the field stays absent.
    EXPECT_FALSE(tsla->multiplier);
    EXPECT_EQ(tsla->trading_hours, "20221229:0400-20221229:2000; 20221230:0400-20221230:2000; 20221231:CLOSED");
    auto odd = s.handle().get_instrument_info("ODD");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->price_increment);
    EXPECT_EQ(odd->multiplier, 100);
    EXPECT_EQ(odd->trading_hours, "a; b");
    // An end with no details at all gives the "No contract found" error.
    auto none = s.handle().get_instrument_info("NONE");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "No contract found for NONE");
    auto err200 = s.handle().get_instrument_info("ERR");
    ASSERT_FALSE(err200);
    EXPECT_EQ(err200.error().text(),
              "Contract details failed: TWS error 200: No security definition has been found for the request");
    s.session.handle->disconnect();
}

TEST(IbkrHandle, ListsFailOnceTwsIsGone) {
    StderrCapture err;
    auto s = open_session();
    ASSERT_TRUE(s.session.handle);
    // Keeps its own reference to the client so it can watch the connected flag after the fake
    // closes.
    auto client = s.handle().client();
    ASSERT_TRUE(client);
    s.fake->send("close");
    // Polls up to 100 times at 20 ms, about two seconds, for the client to notice the close.
    for (int i = 0; i < 100 && (*client)->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE((*client)->connected());
    auto positions = s.handle().get_positions();
    ASSERT_FALSE(positions);
    EXPECT_EQ(positions.error().to_string(), "config error: Failed to fetch positions: the connection to TWS is gone");
    auto orders = s.handle().get_orders();
    ASSERT_FALSE(orders);
    EXPECT_EQ(orders.error().to_string(), "config error: Failed to fetch open orders: the connection to TWS is gone");
    // The test's own reference is dropped before disconnect, so the test does not keep the client
    // alive past it.
    client->reset();
    s.session.handle->disconnect();
}

// TWS lists the open orders of every account of the login: the snapshot and a refresh keep those
// of the account on screen and those that name none.
TEST(IbkrHandle, OpenOrderListsHoldTheCurrentAccountsOrders) {
    StderrCapture err;
    // Orders 8, 9 and 10 belong to DU111, DU222 and no account.
    std::string rule = R"({"when": "16", "reply": ["OO8", "OO9", "OO10", "53|1|"]})";
    for (auto [key, line] :
         {std::pair{"OO8", open_order_line(8, "AAPL", "SELL", "LMT", "189", "GTC", "DU111", "Submitted")},
          {"OO9", open_order_line(9, "TSLA", "BUY", "LMT", "250", "DAY", "DU222", "Submitted")},
          {"OO10", open_order_line(10, "IBM", "BUY", "LMT", "180", "DAY", "", "Submitted")}})
        rule.replace(rule.find(key), std::string_view(key).size(), line);
    auto s = open_session(rule);
    ASSERT_TRUE(s.session.handle);
    auto ids = [](const std::vector<Order>& orders) {
        std::vector<std::string> out;
        for (const Order& o : orders) out.push_back(o.order_id.value_or("?"));
        return out;
    };
    // The session starts on DU111, so its order and the one naming no account remain.
    EXPECT_EQ(ids(s.session.snapshot.orders), (std::vector<std::string>{"8", "10"}));
    auto orders = s.handle().get_orders();
    ASSERT_TRUE(orders);
    EXPECT_EQ(ids(*orders), (std::vector<std::string>{"8", "10"}));
    ASSERT_TRUE(s.handle().switch_account("DU222"));
    orders = s.handle().get_orders();
    ASSERT_TRUE(orders);
    // After the switch, the same list keeps DU222's order 9 and the unnamed order 10.
    EXPECT_EQ(ids(*orders), (std::vector<std::string>{"9", "10"}));
    s.session.handle->disconnect();
}

TEST(IbkrHandle, ListsAccountsAndDisconnect) {
    StderrCapture err;
    auto s = open_session();
    ASSERT_TRUE(s.session.handle);
    auto& h = *s.session.handle;
    EXPECT_TRUE(h.fetches_lists());
    EXPECT_EQ(h.broker_name(), "ibkr");
    auto positions = h.get_positions();
    ASSERT_TRUE(positions);
    // With no extra rules, these counts come from the fake's default script.
    EXPECT_EQ(positions->size(), 2u);
    auto orders = h.get_orders();
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->size(), 1u);
    ASSERT_TRUE(h.switch_account("DU222"));
    positions = h.get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].uid, "DU222-265598");
    // Any account id is taken; switch_account checks nothing against TWS.
    EXPECT_TRUE(h.switch_account("NOT-AN-ACCOUNT"));
    auto close = h.close_position("265598", "AAPL");
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().to_string(), "config error: Use close_symbol_position for AAPL instead");
    EXPECT_EQ(h.request_short_locate("AAPL", 1).error().to_string(), "HTTP error: Short locate not supported");

    std::string before = err.text();
    // Two disconnects in a row: the log shows the flag set twice but the client dropped only once.
    h.disconnect();
    h.disconnect();
    EXPECT_NE(err.text()
                  .substr(before.size())
                  .find("[ibkr] disconnect: setting shutdown flag\n"
                        "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
                        "[ibkr] disconnect: setting shutdown flag\n"
                        "[ibkr] disconnect: client already gone\n"),
              std::string::npos)
        << err.text();
    // After disconnect every call that needs the client fails the same way, while switch_account
    // still succeeds.
    EXPECT_EQ(h.get_positions().error().text(), "IBKR client disconnected");
    EXPECT_EQ(h.get_orders().error().text(), "IBKR client disconnected");
    EXPECT_EQ(h.search_symbol("A").error().text(), "IBKR client disconnected");
    EXPECT_EQ(h.get_instrument_info("A").error().text(), "IBKR client disconnected");
    EXPECT_TRUE(h.switch_account("DU111"));
    // subscribe_quotes is also expected to succeed with no client.
    EXPECT_TRUE(h.subscribe_quotes({"AAPL"}));
    EXPECT_EQ(h.broker_name(), "ibkr");
}

}  // namespace
}  // namespace kelvix::ibkr
