/*
 * Checks how DXtrade push messages become broker events and how those events fold into an
 * AppState. Each test parses raw frames with parse_atmosphere_frame. It then either converts every
 * message with into_broker_events or applies it with apply_message. It checks the variant indices
 * of the events, chosen fields of single events, or the state left after a run of frames. The
 * cases cover bodies that yield one event, one event per item, or nothing at all.
 */
#include "core/dxtrade/broker_events.h"

#include <gtest/gtest.h>

#include "core/dxtrade/frame.h"

namespace kelvix::dxtrade {
namespace {

// Concatenates the events of every message in the frame in message order, so a frame with several
// envelopes gives one flat list in the order the state would see it.
std::vector<BrokerEvent> events_of(const std::string& frame) {
    std::vector<BrokerEvent> out;
    for (auto& m : parse_atmosphere_frame(frame).messages)
        for (auto& e : into_broker_events(std::move(m))) out.push_back(std::move(e));
    return out;
}

// Both account and body are spliced in as raw JSON. Callers pass "null" by default, a quoted
// literal such as R"("ACC1")" for a string id, or a bare number.
std::string env(const std::string& type, const std::string& body, const std::string& account = "null") {
    return R"({"type":")" + type + R"(","accountId":)" + account + R"(,"body":)" + body + "}";
}

// The variant index of each event: a compact picture of what a frame yields.
std::vector<size_t> kinds(const std::vector<BrokerEvent>& evs) {
    std::vector<size_t> out;
    for (const auto& e : evs) out.push_back(e.index());
    return out;
}

// These indices must follow the order of the alternatives in the BrokerEvent variant, since
// kinds() compares index() values; reordering the variant changes every expected list below.
constexpr size_t kAccounts = 0, kSwitched = 1, kMetrics = 2, kOrders = 3, kPositions = 4, kInstruments = 5, kQuote = 6,
                 kDest = 7, kLocate = 8, kRejection = 9, kDepth = 10, kTas = 11, kRoutes = 12, kSettings = 13;

TEST(BrokerEvents, EventsPerMessage) {
    struct Case {
        std::string frame;
        std::vector<size_t> kinds;
    };
    const std::string book = R"({"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}})";
    // Expected results: a QUOTE item without a symbol yields no event, so three items give two
    // quotes. TRADE yields a quote event, and SUMMARY yields nothing. Of the three LADDER books
    // only the one whose modelFilter is exactly "ORDER" yields depth; "order" and
    // "COMPOSITE_REGIONAL" are dropped. An empty time-and-sale list, an unknown type and an ORDERS
    // body that is an object rather than an array all yield nothing.
    const Case cases[] = {
        {env("ACCOUNTS", "{}"), {kAccounts}},
        {env("ACCOUNT_SWITCHED", "null"), {kSwitched}},
        {env("ACCOUNT_METRICS", R"({"allMetrics":{}})"), {kMetrics}},
        {env("ORDERS", "[]"), {kOrders}},
        {env("POSITIONS", "[]"), {kPositions}},
        {env("INSTRUMENTS", "[]"), {kInstruments}},
        {env("QUOTE", R"([{"symbol":"A"},{"bid":1},{"symbol":"B"}])"), {kQuote, kQuote}},
        {env("QUOTE", "[]"), {}},
        {env("TRADE", R"([{"symbol":"A"}])"), {kQuote}},
        {env("SUMMARY", R"([{"symbol":"A"}])"), {}},
        {env("SHORT_LOCATE_DESTINATIONS", "{}"), {kDest}},
        {env("SHORT_LOCATE_UPDATE", R"({"id":"1"})"), {kLocate}},
        {env("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2},{"orderId":3}])"), {kLocate, kLocate, kLocate}},
        {env("QAVN_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})"), {kRoutes}},
        {env("USER_SETTINGS", R"({"settings":{}})"), {kSettings}},
        {env("LADDER", "[" + book + R"(,{"orderBookSymbol":{"symbol":"B","modelFilter":"COMPOSITE_REGIONAL"}},
                                          {"orderBookSymbol":{"symbol":"C","modelFilter":"order"}}])"),
         {kDepth}},
        {env("TIME_AND_SALE", R"([{"symbol":"A","list":[]}])"), {}},
        {env("MESSAGE",
             R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}}])"),
         {kRejection}},
        {env("NOPE", "{}"), {}},
        {env("ORDERS", "{}"), {}},
    };
    // Streaming the frame names the failing case, since all cases share one test.
    for (const auto& c : cases) EXPECT_EQ(kinds(events_of(c.frame)), c.kinds) << c.frame;
}

TEST(BrokerEvents, Contents) {
    auto acc = events_of(env("ACCOUNTS", R"({"currentAccount":{"id":7,"paperMoney":true},
                                             "availableAccounts":[{"id":"A"},{"id":8}]})"));
    auto& a = std::get<ev::Accounts>(acc.at(0));
    ASSERT_EQ(a.accounts.size(), 2u);  // the current account is not added
    EXPECT_EQ(a.accounts[0].id, "A");
    // Numeric ids in the body come out as strings: 8 becomes "8", and the current account's 7
    // becomes "7".
    EXPECT_EQ(a.accounts[1].id, "8");
    EXPECT_EQ(a.current->id, "7");
    EXPECT_EQ(a.current->paper_money, true);
    // An ACCOUNTS body without currentAccount still yields an Accounts event, with current left
    // empty.
    EXPECT_FALSE(std::get<ev::Accounts>(events_of(env("ACCOUNTS", "{}")).at(0)).current);

    auto depth = events_of(env("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
        "bids":[{"price":2,"size":5,"marketMakerTOs":[{"exchangeCode":"X","size":3},{"exchangeCode":"Y"}]},{"price":1,"size":1}],
        "asks":[]}])"));
    auto& d = std::get<ev::MarketDepth>(depth.at(0));
    EXPECT_EQ(d.symbol, "A");
    ASSERT_EQ(d.bids.size(), 2u);
    EXPECT_EQ(d.bids[0].price, 2.0);
    EXPECT_EQ(d.bids[0].size, 5);
    // A market maker without a size is listed with size 0, and the entries keep body order.
    EXPECT_EQ(d.bids[0].exchanges, (std::vector<std::pair<std::string, int64_t>>{{"X", 3}, {"Y", 0}}));
    EXPECT_EQ(d.bids[1].price, 1.0);
    EXPECT_TRUE(d.asks.empty());

    auto tas = events_of(env("TIME_AND_SALE", R"([
        {"symbol":"A","list":[{"time":1,"price":1.5,"size":10,"exchangeCode":"Q","type":"T"},{"time":2,"price":2,"size":1}]},
        {"symbol":"B","list":[{"time":3,"price":3,"size":2},{"time":4,"price":4,"size":3}]}])"));
    // Each trade in each symbol's list is its own event: two symbols with two trades each give
    // four, in body order.
    ASSERT_EQ(tas.size(), 4u);
    const auto& t0 = std::get<ev::TimeAndSale>(tas[0]);
    EXPECT_EQ(std::tie(t0.symbol, t0.exchange, t0.time, t0.price, t0.size), std::make_tuple("A", "Q", 1, 1.5, 10.0));
    // A trade without exchangeCode carries an empty exchange.
    EXPECT_EQ(std::get<ev::TimeAndSale>(tas[1]).exchange, "");
    EXPECT_EQ(std::get<ev::TimeAndSale>(tas[2]).symbol, "B");
    EXPECT_EQ(std::get<ev::TimeAndSale>(tas[3]).time, 4);

    auto routes =
        events_of(env("QAVN_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"STOCK":{"BUY":"ARCA","SELL":"NSDQ"}}})"));
    // The body's defaultRoutes object becomes a nested map keyed first by the outer key, then by
    // the inner one.
    EXPECT_EQ(
        std::get<ev::DefaultRoutes>(routes.at(0)).routes,
        (std::map<std::string, std::map<std::string, std::string>>{{"STOCK", {{"BUY", "ARCA"}, {"SELL", "NSDQ"}}}}));
    auto rej = events_of(env("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
        "rejectReason":"no","symbol":"S","orderCode":"C"}}])"));
    const auto& r = std::get<ev::OrderRejection>(rej.at(0));
    // orderCode, symbol and rejectReason of the TRADE_LOG entry's parametersTO fill the rejection.
    EXPECT_EQ(std::tie(r.order_code, r.symbol, r.reason), std::make_tuple("C", "S", "no"));
}

// Whole frames folded into an account state, as the connect snapshot does.
TEST(BrokerEvents, FramesIntoAccountState) {
    // Frames mix prefixed and bare envelopes, several of them joined by '|'; the assertions show
    // that every envelope reaches the state.
    AppState s;
    const std::string id = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
    const std::string frames[] = {
        "80|" + id + "|" +
            env("ACCOUNTS",
                R"({"currentAccount":{"id":"ACC1","paperMoney":true},"availableAccounts":[{"id":"ACC1"},{"id":"ACC2"}]})"),
        "10|" +
            env("ORDERS", R"([{"orderId":1,"instrument":"AAPL","quantity":5,"status":"WORKING"},
                                {"orderId":2,"instruments":{"MSFT":{}},"quantity":-3,"status":"FILLED"}])",
                R"("ACC1")") +
            "|" + env("POSITIONS", R"([{"symbol":"AAPL","quantity":10,"accountId":"ACC1"}])", R"("ACC1")"),
        env("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1000.5}})", R"("ACC1")") + "|" +
            env("QUOTE", R"([{"symbol":"AAPL","bid":1.5,"ask":1.6}])"),
        env("QUOTE", R"([{"symbol":"AAPL","bid":1.7}])") + "|" +
            env("ORDERS", R"([{"orderId":1,"version":"x"}])", R"("ACC1")"),
        env("USER_SETTINGS", R"({"settings":{"k":"v"}})") + "|" +
            env("SHORT_LOCATE_UPDATE",
                R"({"id":"L1","symbol":"GME","status":"QUOTED","rate":0.1,"availableQuantity":50})"),
    };
    for (const auto& f : frames)
        for (auto& m : parse_atmosphere_frame(f).messages) apply_message(s, std::move(m));
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "ACC1");
    EXPECT_EQ(s.accounts.size(), 2u);
    // Still two orders after the second ORDERS message: an orderId already present updates that
    // order instead of adding one.
    ASSERT_EQ(s.orders.size(), 2u);
    // The second order names its instrument through the instruments map, its negative quantity
    // makes it a SELL, and the envelope's accountId becomes its account.
    EXPECT_EQ(s.orders[1].instrument, "MSFT");
    EXPECT_EQ(s.orders[1].side, "SELL");
    EXPECT_EQ(s.orders[1].account, "ACC1");
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].quantity, 10.0);
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.metrics->equity, 1000.5);
    // The later quote updates the bid and keeps the ask it did not carry.
    EXPECT_EQ(s.quotes.at("AAPL").bid, 1.7);
    EXPECT_EQ(s.quotes.at("AAPL").ask, 1.6);
    EXPECT_EQ(s.user_settings.at("k"), "v");
    ASSERT_EQ(s.short_locates.size(), 1u);
    EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
    // The quote's total cost is rate times available quantity: 0.1 × 50 = 5.0.
    EXPECT_EQ(s.short_locates[0].quote->total_cost, 5.0);
}

}  // namespace
}  // namespace kelvix::dxtrade

namespace kelvix::dxtrade {
namespace {

// Account ids arrive here as JSON numbers (111, 222) and are compared as strings.
TEST(BrokerEvents, SwitchesRejectionsInstrumentsAndRoutesIntoAccountState) {
    AppState s;
    auto apply = [&](const std::string& frame) {
        for (auto& m : parse_atmosphere_frame(frame).messages) apply_message(s, std::move(m));
    };
    apply(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"111"},"availableAccounts":[{"id":111},{"id":222}]}})");
    apply(
        R"({"type":"ORDERS","accountId":111,"body":[{"orderId":5,"orderCode":"K5","instrument":"AAPL","status":"REJECTED"}]})");
    // The rejection names the order by orderKey "K5", which matches the order's orderCode, so the
    // reason lands on that order.
    apply(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
          R"("orderKey":"K5","symbol":"AAPL","rejectReason":"Insufficient buying power"}}]})");
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].reject_reason, "Insufficient buying power");
    EXPECT_EQ(s.orders[0].account, "111");

    apply(R"({"type":"INSTRUMENTS","body":[{"id":9,"symbol":"AAPL","precision":2}]})");
    ASSERT_EQ(s.instruments.size(), 1u);
    EXPECT_EQ(s.instruments[0].id, "9");
    apply(R"({"type":"QAVN_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"STOCK":{"BUY":"ARCA"}}}})");
    EXPECT_EQ(s.default_routes.at("STOCK").at("BUY"), "ARCA");

    // The platform may name the new account by number; the state must still follow it.
    apply(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":222}})");
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "222");
    // Switching account empties the order list, since those orders belong to the previous account.
    EXPECT_TRUE(s.orders.empty());
}

}  // namespace
}  // namespace kelvix::dxtrade
