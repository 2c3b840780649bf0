/*
 * Exercises the fetches against FakeTws scripts whose rules answer a given request kind with fixed
 * lines, some only a set number of times. The tests cover how the summary stops and keeps only
 * numbers, position fetches overlapping on one client, and how the open-order listing handles
 * statuses and repeated orders. client_for connects one client per test, passing a five-second
 * ConnectOptions value.
 */
#include "core/ibkr/fetch.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/fake_tws/ibkr_session.h"

namespace kelvix::ibkr {
namespace {

using kelvix::testing::FakeTws;
using namespace testing;

std::shared_ptr<tws::Client> client_for(const FakeTws& fake) {
    auto c = tws::Client::connect(fake.address(), 1, tws::ConnectOptions{std::chrono::seconds(5)});
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
}

TEST(IbkrFetch, SummaryEndsOnItsErrorAndKeepsOnlyNumbers) {
    FakeTws fake(kelvix::testing::basic_script(R"([
      {"when": "62", "times": 1, "reply": ["63|1|{2}|DU111|AccountType|INDIVIDUAL||", "63|1|{2}|DU111|NetLiquidation||USD|"]},
      {"when": "62", "times": 1, "reply": ["4|2|{2}|322|Error processing request:-'bW' : cause - Maximum number of account summary requests exceeded||"]},
      {"when": "62", "reply": ["63|1|{2}|DU111|AccountType|INDIVIDUAL||", "64|1|{2}|"]}
    ])"));
    ASSERT_TRUE(fake.ok());
    auto c = client_for(fake);
    ASSERT_TRUE(c);
    // A summary that never ends keeps what it had (nothing numeric here) once the bound passes;
    // that is the slow path, so the error and end cases come first.
    auto started = std::chrono::steady_clock::now();
    // The first fetch takes the first rule, which never sends an end, so it waits out the whole
    // bound; waiting for its request makes the next fetch meet the second rule.
    std::thread slow([&] { EXPECT_FALSE(fetch_account_summary(*c, "DU111")); });
    ASSERT_TRUE(fake.wait_for("62"));
    // The 322 notice is not informational, so ends_request stops this fetch at once.
    EXPECT_FALSE(fetch_account_summary(*c, "DU111"));  // refused with 322: ends at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(fetch_account_summary(*c, "DU111"));  // only AccountType rows
    slow.join();
    // The slow fetch must have lasted the bound, with 200 ms of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kFetchBound - 200ms);
    // Every summary is cancelled at TWS when it ends, the refused and the unfinished one too.
    EXPECT_TRUE(fake.wait_for("63", 3));
}

TEST(IbkrFetch, OverlappingPositionFetchesEachGetTheWholeList) {
    FakeTws fake(kelvix::testing::basic_script(R"([
      {"when": "61", "reply": ["61|3|DU111|1|A|STK||0.0|||N|USD|A|N|1|1|", {"sleep": 0.2},
                               "61|3|DU111|2|B|STK||0.0|||N|USD|B|N|2|1|", "62|1|"]}
    ])"));
    ASSERT_TRUE(fake.ok());
    auto c = client_for(fake);
    ASSERT_TRUE(c);
    PositionFetch a, b;
    std::thread other([&] { b = fetch_positions_checked(*c, "DU111"); });
    a = fetch_positions_checked(*c, "DU111");
    other.join();
    for (auto* f : {&a, &b}) {
        EXPECT_TRUE(f->complete);
        ASSERT_EQ(f->positions.size(), 2u);
        EXPECT_EQ(f->positions[1].uid, "DU111-2");
    }
    EXPECT_EQ(fake.received_of("61").size(), 2u);
}

TEST(IbkrFetch, OpenOrdersOfEveryAccountInArrivalOrder) {
    using testing::open_order_line;
    std::string script = kelvix::testing::basic_script(R"([
      {"when": "16", "reply": ["3|5|Filled|10|0|99.5|1|0|99.5|1||0|", "OO5", "OO6", "3|6|Filled|10|0|50|1|0|50|1||0|", "OO6", "53|1|"]}
    ])");
    script.replace(script.find("OO5"), 3, open_order_line(5, "AAPL", "BUY", "MKT", "0.0", "DAY", "DU111", "Filled"));
    script.replace(script.find("OO6"), 3,
                   open_order_line(6, "TSLA", "SELL", "LMT", "200", "GTC", "DU222", "Submitted"));
    script.replace(script.find("OO6"), 3,
                   open_order_line(6, "TSLA", "SELL", "LMT", "200", "GTC", "DU222", "Submitted"));
    FakeTws fake(script);
    ASSERT_TRUE(fake.ok());
    auto c = client_for(fake);
    ASSERT_TRUE(c);
    auto orders = fetch_open_orders(*c);
    // Order 6 is reported twice and read_listing pushes each report, giving three orders.
    ASSERT_EQ(orders.size(), 3u);  // order 6 was reported twice
    EXPECT_EQ(orders[0].account, "DU111");
    // Status 5 arrived before order 5, so its average price fills the order.
    EXPECT_EQ(orders[0].average_price, 99.5);
    EXPECT_EQ(orders[1].account, "DU222");
    EXPECT_EQ(orders[1].status, "WORKING");  // its status came later: the order state's
    EXPECT_FALSE(orders[1].filled_quantity);
    // The second report of order 6 comes after status 6, so it takes FILLED.
    EXPECT_EQ(orders[2].status, "FILLED");
}

}  // namespace
}  // namespace kelvix::ibkr
