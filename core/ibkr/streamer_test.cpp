#include "core/ibkr/streamer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ibkr/connect.h"
#include "core/ibkr/from_tws.h"
#include "core/model/state.h"
#include "tests/fake_tws/ibkr_session.h"

namespace kelvix::ibkr {
namespace {

using kelvix::testing::FakeTws;
using namespace testing;

struct Streaming {
    std::unique_ptr<FakeTws> fake;
    SharedHandle handle;
    Receiver<BrokerEvent> events;
};

Streaming start_session(const std::string& rules_first = "", int server_version = 176) {
    Streaming s;
    s.fake = std::make_unique<FakeTws>(session_script(rules_first, "DU111,DU222,", server_version));
    EXPECT_TRUE(s.fake->ok());
    auto r = connect(config_for(*s.fake));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) return s;
    s.handle = r->handle;
    auto started = r->streamer->start();
    EXPECT_TRUE(started);
    s.events = std::move(started->events);
    started->thread.detach();
    return s;
}

// The request id of the n-th P&L subscription the fake received.
std::string pnl_request_id(const FakeTws& fake, size_t n = 1) {
    EXPECT_TRUE(fake.wait_for("92", n));
    auto lines = fake.received_of("92");
    if (lines.size() < n) return "";
    std::string l = lines[n - 1].substr(3);
    return l.substr(0, l.find('|'));
}

TEST(IbkrStreamer, OrderUpdatesCarryOneOrderWithItsLatestStatus) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    // A status before its open order sends nothing, but is kept for it.
    s.fake->send("3|9|PreSubmitted|0|10|0|600745658|0|0|2001||0|");
    s.fake->send(open_order_line(9, "MSFT", "BUY", "LMT", "410.5", "DAY", "DU111", "PreSubmitted"));
    auto first = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, "DU111");
    ASSERT_EQ(first->orders.size(), 1u);
    EXPECT_EQ(first->orders[0].order_id, "9");
    EXPECT_EQ(first->orders[0].instrument, "MSFT");
    EXPECT_EQ(first->orders[0].status, "PENDING");
    EXPECT_EQ(first->orders[0].remaining_quantity, 10);

    s.fake->send("3|9|Filled|10|0|410.25|600745658|0|410.25|2001||0|");
    auto filled = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].status, "FILLED");
    EXPECT_EQ(filled->orders[0].average_price, 410.25);

    // Refusals of an order become rejections; confirmations and warnings do not.
    s.fake->send("4|2|9|202|Order Canceled - reason:||");
    s.fake->send("4|2|9|399|Order Message: Warning: your order will not be placed at the exchange until 09:30||");
    s.fake->send("4|2|9|201|Order rejected - reason:The API interface is currently in Read-Only mode.||");
    auto rejected = next_event<ev::OrderRejection>(s.events);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->order_code, "9");
    EXPECT_EQ(rejected->symbol, "MSFT");
    EXPECT_EQ(rejected->reason, "Order rejected - reason:The API interface is currently in Read-Only mode.");

    // A rejection that comes before any open order still names the symbol placed.
    auto placed = s.handle->place_order("NVDA", "BUY", "LIMIT", 1, 1.005, {}, "DAY", {}, {});
    ASSERT_TRUE(placed);
    const std::string id = submitted_id(*placed);
    s.fake->send("4|2|" + id + "|110|The price does not conform to the minimum price variation for this contract.||");
    auto bad_price = next_event<ev::OrderRejection>(s.events);
    ASSERT_TRUE(bad_price);
    EXPECT_EQ(bad_price->order_code, id);
    EXPECT_EQ(bad_price->symbol, "NVDA");
    s.handle->disconnect();
}

// One login reports the orders of every account it manages: each goes under its own account, so
// the account on screen shows only its own and the order log names the right one.
TEST(IbkrStreamer, OrdersGoUnderTheAccountTheirRecordNames) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    auto next_order = [&](const std::string& id) -> std::optional<ev::Orders> {
        auto o = next_event<ev::Orders>(s.events);
        if (o) {
            EXPECT_EQ(o->orders.at(0).order_id, id);
        }
        return o;
    };
    // Logged in on DU111; DU222's order and its statuses (which name no account) are DU222's.
    s.fake->send(open_order_line(20, "TSLA", "SELL", "LMT", "250", "DAY", "DU222", "Submitted"));
    s.fake->send("3|20|Submitted|1|2|250|600745660|0|250|2001||0|");
    // A record that names no account is the current account's.
    s.fake->send(open_order_line(21, "IBM", "BUY", "LMT", "180", "DAY", "", "Submitted"));
    struct Want {
        std::string order_id, account, status;
    } first[] = {{"20", "DU222", "WORKING"}, {"20", "DU222", "WORKING"}, {"21", "DU111", "WORKING"}};
    AppState st;
    st.apply(ev::Accounts{{account_from_ibkr("DU111"), account_from_ibkr("DU222")}, account_from_ibkr("DU111")});
    for (const Want& w : first) {
        auto o = next_order(w.order_id);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->account_id, w.account) << w.order_id;
        EXPECT_EQ(o->orders[0].status, w.status);
        st.apply(*o);
        for (const Order& shown : st.orders) EXPECT_NE(shown.order_id, "20") << "DU222's order shown under DU111";
    }
    ASSERT_EQ(st.orders.size(), 1u);
    EXPECT_EQ(st.orders[0].order_id, "21");

    // An order placed on DU111 stays DU111's after a switch to DU222: its statuses, and TWS's
    // refusal of one placed here before TWS listed it.
    s.fake->send(open_order_line(22, "AAPL", "BUY", "LMT", "150", "DAY", "DU111", "Submitted"));
    ASSERT_TRUE(next_order("22"));
    auto placed = s.handle->place_order("NVDA", "BUY", "LIMIT", 1, 100.0, {}, "DAY", {}, {});
    ASSERT_TRUE(placed);
    const std::string placed_id = submitted_id(*placed);
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    s.fake->send("3|22|Filled|10|0|150|600745661|0|150|2001||0|");
    auto filled = next_order("22");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU111");
    EXPECT_EQ(filled->orders[0].status, "FILLED");
    s.fake->send("4|2|" + placed_id + "|200|No security definition has been found for the request||");
    auto refused = next_order(placed_id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->account_id, "DU111");
    EXPECT_EQ(refused->orders[0].status, "REJECTED");
    // Now a record without account is DU222's.
    s.fake->send(open_order_line(40, "MSFT", "BUY", "LMT", "400", "DAY", "", "Submitted"));
    auto unnamed = next_order("40");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->account_id, "DU222");
    s.handle->disconnect();
}

// TWS sends a status for an order the connect listed without sending the order again: the
// stream applies it to that order, also one that came while the connect was still running.
TEST(IbkrStreamer, StatusesOfListedOrdersUpdateThem) {
    StderrCapture err;
    std::string rules = R"({"when": "16", "times": 1, "reply": ["3|8|Submitted|2|8|189.0|600745657|0|189.0|2001||0|",
                              "OO8", "OO12", "53|1|", "3|8|Submitted|4|6|189.1|600745657|0|189.2|2001||0|"]},
                           {"when": "16", "reply": ["OO30", "53|1|"]})";
    for (auto [key, line] :
         {std::pair{"OO8", open_order_line(8, "AAPL", "SELL", "LMT", "189.25", "GTC", "DU111", "Submitted")},
          {"OO12", open_order_line(12, "TSLA", "BUY", "LMT", "250", "DAY", "DU222", "Submitted")},
          {"OO30", open_order_line(30, "MSFT", "BUY", "LMT", "410", "DAY", "DU111", "Submitted")}})
        rules.replace(rules.find(key), std::string_view(key).size(), line);
    auto s = start_session(rules);
    ASSERT_TRUE(s.handle);
    // The partial fill that came right after the listing; the listed orders are not sent again.
    auto partial = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(partial);
    ASSERT_EQ(partial->orders.size(), 1u);
    EXPECT_EQ(partial->orders[0].order_id, "8");
    EXPECT_EQ(partial->orders[0].status, "WORKING");
    EXPECT_EQ(partial->orders[0].filled_quantity, 4);

    s.fake->send("3|8|Filled|10|0|189.15|600745657|0|189.2|2001||0|");
    auto filled = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU111");
    const Order& o = filled->orders.at(0);
    EXPECT_EQ(o.order_id, "8");
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.side, "SELL");
    EXPECT_EQ(o.limit_price, 189.25);
    EXPECT_EQ(o.status, "FILLED");
    EXPECT_EQ(o.average_price, 189.15);

    // Another account's listed order goes under its own account.
    s.fake->send("3|12|Cancelled|0|10|0|600745660|0|0|2001||0|");
    auto other = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->account_id, "DU222");
    EXPECT_EQ(other->orders.at(0).status, "CANCELLED");

    // A status for an order nobody listed is dropped.
    s.fake->send("3|77|Filled|1|0|5|600745661|0|5|2001||0|");
    s.fake->send(open_order_line(78, "IBM", "BUY", "LMT", "180", "DAY", "DU111", "Submitted"));
    auto next = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->orders.at(0).order_id, "78");

    // An order a refresh lists is known to the stream from then on.
    auto refreshed = s.handle->get_orders();
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->size(), 1u);
    auto listed = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->orders.at(0).order_id, "30");
    s.fake->send("3|30|Filled|10|0|409.5|600745662|0|409.5|2001||0|");
    auto refreshed_fill = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(refreshed_fill);
    EXPECT_EQ(refreshed_fill->orders.at(0).order_id, "30");
    EXPECT_EQ(refreshed_fill->orders.at(0).status, "FILLED");
    s.handle->disconnect();
}

TEST(IbkrStreamer, RefusedOrdersKeepTheirReason) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    // TWS refuses an unknown contract with an error notice alone: the order still shows, rejected.
    auto placed = s.handle->place_order("XXXX", "SELL", "LIMIT", 3, 12.5, {}, "GTC", {}, {});
    ASSERT_TRUE(placed);
    const std::string id = submitted_id(*placed);
    s.fake->send("4|2|" + id + "|200|No security definition has been found for the request||");
    auto refused = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->orders.size(), 1u);
    const Order& o = refused->orders[0];
    EXPECT_EQ(refused->account_id, "DU111");
    EXPECT_EQ(o.order_id, id);
    EXPECT_EQ(o.instrument, "XXXX");
    EXPECT_EQ(o.side, "SELL");
    EXPECT_EQ(o.order_type, "LIMIT");
    EXPECT_EQ(o.quantity, 3);
    EXPECT_EQ(o.limit_price, 12.5);
    EXPECT_EQ(o.tif, "GTC");
    EXPECT_EQ(o.status, "REJECTED");
    EXPECT_EQ(o.reject_reason, "No security definition has been found for the request");
    auto rejection = next_event<ev::OrderRejection>(s.events);
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->symbol, "XXXX");

    // A listed order gets its reason at once, and the Inactive status after it keeps it.
    s.fake->send(open_order_line(30, "MSFT", "BUY", "LMT", "410.5", "DAY", "DU111", "PreSubmitted"));
    ASSERT_TRUE(next_event<ev::Orders>(s.events));
    s.fake->send("4|2|30|201|Order rejected - reason:YOUR ORDER IS NOT ACCEPTED.||");
    auto with_reason = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(with_reason);
    EXPECT_EQ(with_reason->orders[0].order_id, "30");
    EXPECT_EQ(with_reason->orders[0].status, "PENDING");
    EXPECT_EQ(with_reason->orders[0].reject_reason, "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED.");
    s.fake->send("3|30|Inactive|0|10|0|600745658|0|0|2001||0|");
    auto inactive = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->orders[0].status, "REJECTED");
    EXPECT_EQ(inactive->orders[0].reject_reason, "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED.");

    // A notice that was only a warning does not stay on the order once it is working.
    s.fake->send(open_order_line(31, "IBM", "BUY", "LMT", "180", "DAY", "DU111", "PreSubmitted"));
    ASSERT_TRUE(next_event<ev::Orders>(s.events));
    s.fake->send("4|2|31|10349|Order TIF was set to DAY based on order preset.||");
    s.fake->send("3|31|Submitted|0|1|0|600745659|0|0|2001||0|");
    auto working = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(working);
    EXPECT_EQ(working->orders[0].status, "WORKING");
    EXPECT_FALSE(working->orders[0].reject_reason);
    s.handle->disconnect();
}

TEST(IbkrStreamer, PnlUpdatesReadTheSummaryAndDropTheSentinel) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    std::string id = pnl_request_id(*s.fake);
    const std::string unset = "1.7976931348623157E308";
    using F = std::optional<double>;
    struct Case {
        std::string daily, unrealized, realized;
        F day_net_pl, open_pl, day_closed_pl;
    } cases[] = {
        {"-125.5", "300.25", "12.5", -125.5, 300.25, 12.5},
        {unset, unset, unset, std::nullopt, std::nullopt, 0.0},  // the day's realized P&L is never blank
        {"-3", "4.5", unset, -3.0, 4.5, 0.0},
        {"-3", unset, "-7.25", -3.0, std::nullopt, -7.25},
        {"0", "0", "0", 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.daily + "|" + c.unrealized + "|" + c.realized);
        s.fake->send(fmt::format("94|{}|{}|{}|{}|", id, c.daily, c.unrealized, c.realized));
        auto m = next_event<ev::AccountMetrics>(s.events);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->account_id, "DU111");
        EXPECT_EQ(m->metrics.day_net_pl, c.day_net_pl);
        EXPECT_EQ(m->metrics.open_pl, c.open_pl);
        EXPECT_EQ(m->metrics.day_closed_pl, c.day_closed_pl);
        EXPECT_EQ(m->metrics.net_liquidation, 100500.5);
        EXPECT_EQ(m->metrics.available_funds, 25000);
        EXPECT_FALSE(m->metrics.settled_funds);
        EXPECT_FALSE(m->metrics.day_open_pl);
    }
    s.handle->disconnect();
}

TEST(IbkrStreamer, OlderServersLackPnlFields) {
    StderrCapture err;
    {
        auto s = start_session("", 130);
        ASSERT_TRUE(s.handle);
        s.fake->send(fmt::format("94|{}|-1.5|2.5|", pnl_request_id(*s.fake)));
        auto m = next_event<ev::AccountMetrics>(s.events);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->metrics.open_pl, 2.5);
        EXPECT_EQ(m->metrics.day_closed_pl, 0.0);
        s.handle->disconnect();
    }
    {
        auto s = start_session("", 128);
        ASSERT_TRUE(s.handle);
        s.fake->send(fmt::format("94|{}|-1.5|", pnl_request_id(*s.fake)));
        auto m = next_event<ev::AccountMetrics>(s.events);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->metrics.open_pl);
        EXPECT_EQ(m->metrics.day_closed_pl, 0.0);
        EXPECT_EQ(m->metrics.day_net_pl, -1.5);
        s.handle->disconnect();
    }
}

TEST(IbkrStreamer, SwitchAccountAnnouncesItAndMovesThePnl) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    std::string old_id = pnl_request_id(*s.fake);
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    auto switched = next_event<ev::AccountSwitched>(s.events);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->account_id, "DU222");
    std::string new_id = pnl_request_id(*s.fake, 2);
    EXPECT_EQ(s.fake->received_of("92")[1], "92|" + new_id + "|DU222||");
    EXPECT_TRUE(s.fake->wait_for("93|" + old_id + "|"));
    // Updates of the old subscription no longer count; the new one's carry the new account.
    s.fake->send(fmt::format("94|{}|1|1|1|", old_id));
    s.fake->send(fmt::format("94|{}|2|2|2|", new_id));
    auto m = next_event<ev::AccountMetrics>(s.events);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->account_id, "DU222");
    EXPECT_EQ(m->metrics.day_net_pl, 2);
    // The order stream labels its events with the new account.
    s.fake->send(open_order_line(11, "AAPL", "BUY", "MKT", "0.0", "DAY", "DU222", "Submitted"));
    auto o = next_event<ev::Orders>(s.events);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->account_id, "DU222");
    s.handle->disconnect();
}

TEST(IbkrStreamer, PositionPollsFollowTheCurrentAccount) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    auto p = next_event<ev::Positions>(s.events, 15s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->account_id, "DU222");
    ASSERT_EQ(p->positions.size(), 1u);
    EXPECT_EQ(p->positions[0].uid, "DU222-265598");
    s.handle->disconnect();
    EXPECT_TRUE(err.wait_for("[ibkr] position polling thread exited\n", 2s));
}

TEST(IbkrStreamer, ASwitchPollsTheNewAccountsPositionsAtOnce) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    // Well before the ten-second poll.
    auto p = next_event<ev::Positions>(s.events, 3s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->account_id, "DU222");
    ASSERT_EQ(p->positions.size(), 1u);
    EXPECT_EQ(p->positions[0].uid, "DU222-265598");
    s.handle->disconnect();
}

TEST(IbkrStreamer, DisconnectEndsEveryThreadAndTheChannel) {
    StderrCapture err;
    auto s = start_session();
    ASSERT_TRUE(s.handle);
    s.handle->disconnect();
    EXPECT_TRUE(channel_closes(s.events, 3s));
    std::string text = err.text();
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(IbkrStreamer, ADroppedGatewayEndsTheStreamWithoutBlankingPositions) {
    StderrCapture err;
    // The first poll gets a row, then TWS goes away before the end of the list.
    auto s = start_session(
        R"({"when": "61", "conn": 1, "times": 1, "reply": ["61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|10.5|", "62|1|"]},
           {"when": "61", "reply": ["61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|10.5|", {"sleep": 0.3}, {"close": true}]})");
    ASSERT_TRUE(s.handle);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool positions_sent = false, closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent ev;
        auto st = s.events.try_recv(ev);
        if (st == RecvStatus::Closed) {
            closed = true;
            break;
        }
        if (st == RecvStatus::Value && std::holds_alternative<ev::Positions>(ev)) positions_sent = true;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(positions_sent);
    EXPECT_EQ(s.fake->received_of("61").size(), 2u);
    s.handle->disconnect();
}

// The gateway goes away right after taking an order: of the orders sent, the one TWS never said
// anything about (no status, no refusal) is the one whose state is unknown.
TEST(IbkrStreamer, OrdersWithoutAnyAnswerWhenTheGatewayGoesAreUnconfirmed) {
    StderrCapture err;
    auto s = start_session(
        R"({"when": "3", "times": 1, "reply": ["4|2|{1}|201|Order rejected - reason:no permissions||"]},
           {"when": "3", "times": 1, "reply": ["3|{1}|Submitted|0|1|0|600745657|0|0|2001||0|"]},
           {"when": "3", "reply": [{"close": true}]})");
    ASSERT_TRUE(s.handle);
    auto rejected = s.handle->place_order("AAPL", "BUY", "LIMIT", 1, 10.0, {}, "DAY", {}, {});
    ASSERT_TRUE(rejected);
    ASSERT_TRUE(next_event<ev::OrderRejection>(s.events));
    auto working = s.handle->place_order("MSFT", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    auto lost = s.handle->place_order("IBM", "SELL", "MARKET", 2, {}, {}, "DAY", {}, {});
    ASSERT_TRUE(working);
    ASSERT_TRUE(lost);
    EXPECT_EQ(std::stoi(submitted_id(*lost)), std::stoi(submitted_id(*rejected)) + 2);
    EXPECT_TRUE(channel_closes(s.events, 15s));
    EXPECT_EQ(s.handle->unconfirmed_orders(), std::vector<std::string>{submitted_id(*lost)});
    s.handle->disconnect();
}

}  // namespace
}  // namespace kelvix::ibkr

namespace kelvix::ibkr {
namespace {

// Notices that leave the order working must never make it look rejected: a trader who sees
// REJECTED sends the order again.
TEST(IbkrRejections, OnlyRefusingNoticesAreRejections) {
    struct Case {
        int code;
        bool rejection;
    } cases[] = {{201, true},  {200, true},    {110, true},   {202, false}, {399, false},
                 {404, false}, {10349, false}, {2109, false}, {161, false}};
    for (const auto& c : cases) {
        tws::ErrorNotice n;
        n.id = 7;
        n.code = c.code;
        EXPECT_EQ(is_order_rejection(n), c.rejection) << c.code;
    }
    tws::ErrorNotice no_id;
    no_id.id = -1;
    no_id.code = 201;
    EXPECT_FALSE(is_order_rejection(no_id));
}

}  // namespace
}  // namespace kelvix::ibkr
