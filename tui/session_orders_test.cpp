// The session order list's merge: what it keeps is what upserting every order gives, and an
// order that comes back unchanged changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "tui/app.h"
#include "tui/keys.h"
#include "tui/main_loop.h"

namespace kelvix::tui {
namespace {

Order numbered(int i, const char* status = "WORKING") {
    Order o;
    o.order_id = fmt::format("ord-{}", i);
    if (i % 3 == 0) o.order_chain_id = fmt::format("chain-{}", i);
    o.status = status;
    o.transaction_time = fmt::format("2026-12-15T09:00:{:02}Z", i % 60);
    return o;
}

std::vector<SessionOrders::Entry> upserted_one_by_one(const std::vector<std::vector<Order>>& lists) {
    SessionOrders s;
    for (const auto& l : lists)
        for (const Order& o : l)
            if (const auto& k = order_key(o); k && !k->empty()) s.upsert(*k, o);
    return s.entries();
}

TEST(SessionOrders, UnchangedOrderKeepsTheRevision) {
    SessionOrders s;
    s.upsert("a", numbered(1));
    const uint64_t r = s.revision();
    s.upsert("a", numbered(1));
    EXPECT_EQ(s.revision(), r);
    EXPECT_EQ(s.change_log().size(), 1u);
    s.upsert("a", numbered(1, "FILLED"));
    EXPECT_NE(s.revision(), r);
    EXPECT_EQ(s.change_log(), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(s.find("a")->status, "FILLED");
}

TEST(SessionOrders, MergeKeepsWhatUpsertingEveryOrderKeeps) {
    std::vector<Order> first;
    for (int i = 0; i < 20; ++i) first.push_back(numbered(i));
    first.push_back(Order{});  // no key: left out
    std::vector<Order> second = first;
    second[4].status = "FILLED";
    std::swap(second[7], second[8]);  // the same orders in other places
    second.push_back(numbered(30));
    second.push_back(numbered(4, "CANCELLED"));  // one key twice: the later one stays
    std::vector<Order> third(second.begin() + 10, second.end());

    SessionOrders s;
    s.merge(first);
    const uint64_t r = s.revision();
    const size_t logged = s.change_log().size();
    s.merge(first);  // the same list again
    EXPECT_EQ(s.revision(), r);
    EXPECT_EQ(s.change_log().size(), logged);
    s.merge(second);
    s.merge(third);
    EXPECT_EQ(s.entries(), upserted_one_by_one({first, second, third}));
    EXPECT_EQ(s.find("ord-4")->status, "CANCELLED");
    // Only what changed went into the log: order 4 twice, order 30 once.
    EXPECT_EQ(s.change_log().size(), logged + 3);
}

// A long list is compared with the stored one on several threads before the changes go in: what
// the session list keeps and logs as changed is still what upserting every order in turn gives,
// also when a key comes twice in a list and its first copy changes the entry that the second
// copy was found equal to.
TEST(SessionOrders, LongListsMergeAsUpsertingEveryOrder) {
    std::vector<Order> first;
    for (int i = 0; i < 6000; ++i) first.push_back(numbered(i));
    first[5000] = first[100];  // key 100 twice, both copies equal to what gets stored
    std::vector<Order> second = first;
    second[100].status = "FILLED";  // the first copy changes; the second stays as stored
    std::vector<std::vector<Order>> lists{first, second};
    std::mt19937 rng(11);
    std::vector<Order> next = second;
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < 40; ++k) next[rng() % next.size()].status = round % 2 ? "FILLED" : "CANCELLED";
        const size_t from = rng() % next.size(), to = rng() % next.size();
        next[to] = next[from];
        next.push_back(numbered(7000 + round));
        lists.push_back(next);
    }
    lists.push_back(lists.back());  // sent again unchanged

    SessionOrders s;
    SessionOrders one_by_one;
    for (const auto& l : lists) {
        s.merge(l);
        for (const Order& o : l)
            if (const auto& k = order_key(o); k && !k->empty()) one_by_one.upsert(*k, o);
        ASSERT_EQ(s.entries(), one_by_one.entries());
        ASSERT_EQ(s.change_log(), one_by_one.change_log());
    }
    EXPECT_EQ(lists[1][5000].status, "WORKING");
    SessionOrders two;
    two.merge(first);
    two.merge(second);
    EXPECT_EQ(two.find(*order_key(first[100]))->status, "WORKING");  // the later copy stays
}

// The merge compares the fields an update usually moves first and the rest after them: a change
// of any one field, however late it is compared, still replaces the stored order.
TEST(SessionOrders, AChangeOfAnyOneFieldReplacesTheStoredOrder) {
    Order base = numbered(7);
    base.order_chain_id = "chain-7";  // the key; the order id is one more field
    base.order_id = "ord-000000007";  // longer than one 8-byte step: its last bytes are compared apart
    base.instrument = "AAPL";
    base.quantity = 10;
    base.filled_quantity = 0;
    OrderLeg leg;
    leg.position_effect = "OPENING";
    leg.price = 101.5;
    base.legs = std::vector<OrderLeg>{leg};
    base.instruments = JsonValue(nlohmann::json::array({"AAPL"}));
    struct Case {
        const char* what;
        void (*change)(Order&);
    };
    const Case cases[] = {
        {"account", [](Order& o) { o.account = "ACC"; }},
        {"order_code", [](Order& o) { o.order_code = "C1"; }},
        {"client_order_id", [](Order& o) { o.client_order_id = "cl-1"; }},
        {"action_code", [](Order& o) { o.action_code = "NEW"; }},
        {"leg_count", [](Order& o) { o.leg_count = 1; }},
        {"order_type", [](Order& o) { o.order_type = "LIMIT"; }},
        {"instrument, same length", [](Order& o) { o.instrument = "AAPM"; }},
        {"final_status", [](Order& o) { o.final_status = false; }},
        {"side", [](Order& o) { o.side = "BUY"; }},
        {"tif", [](Order& o) { o.tif = "DAY"; }},
        {"time_in_force", [](Order& o) { o.time_in_force = "GTC"; }},
        {"reject_reason", [](Order& o) { o.reject_reason = "no"; }},
        {"issue_time", [](Order& o) { o.issue_time = "2026-12-15T08:00:00Z"; }},
        {"transaction_time, last byte", [](Order& o) { o.transaction_time->back() = 'X'; }},
        {"order_id, last byte", [](Order& o) { o.order_id = "ord-000000008"; }},
        {"quantity", [](Order& o) { o.quantity = 11; }},
        {"quantity gone", [](Order& o) { o.quantity.reset(); }},
        {"limit_price", [](Order& o) { o.limit_price = 1; }},
        {"average_price", [](Order& o) { o.average_price = 1; }},
        {"remaining_quantity", [](Order& o) { o.remaining_quantity = 10; }},
        {"version", [](Order& o) { o.version = 2; }},
        {"created_time", [](Order& o) { o.created_time = 1; }},
        {"modified_time", [](Order& o) { o.modified_time = 1; }},
        {"last_fill_time", [](Order& o) { o.last_fill_time = 1; }},
        {"a leg's position effect", [](Order& o) { (*o.legs)[0].position_effect = "CLOSING"; }},
        {"a leg's price", [](Order& o) { (*o.legs)[0].price = 101.25; }},
        {"a second leg", [](Order& o) { o.legs->push_back(OrderLeg{}); }},
        {"the instruments JSON", [](Order& o) { o.instruments = JsonValue(nlohmann::json::array({"MSFT"})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Order changed = base;
        c.change(changed);
        ASSERT_FALSE(changed == base);
        SessionOrders s;
        s.merge({numbered(1), base});
        s.merge({numbered(1), base});  // unchanged: the stored order stays
        const uint64_t r = s.revision();
        s.merge({numbered(1), changed});
        EXPECT_NE(s.revision(), r);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(*s.find("chain-7"), changed);
        EXPECT_EQ(s.change_log().back(), s.size() - 1);
        // The same through a single upsert, back to the first version.
        const uint64_t r2 = s.revision();
        s.upsert("chain-7", base);
        EXPECT_NE(s.revision(), r2);
        EXPECT_EQ(*s.find("chain-7"), base);
    }
}

TEST(SessionOrders, SyncOfAnUnchangedAccountListChangesNothing) {
    App app;
    for (int i = 0; i < 5; ++i) app.app_state.orders.push_back(numbered(i));
    app.sync_session_orders();
    ASSERT_EQ(app.session_orders.size(), 5u);
    const uint64_t r = app.session_orders.revision();
    app.sync_session_orders();
    EXPECT_EQ(app.session_orders.revision(), r);
    // A cleared session list takes the same account list in again.
    app.session_orders.clear();
    app.sync_session_orders();
    EXPECT_EQ(app.session_orders.size(), 5u);
    app.app_state.orders[2].status = "FILLED";
    app.sync_session_orders();
    EXPECT_EQ(app.session_orders.find("chain-0")->status, "WORKING");
    EXPECT_EQ(app.session_orders.find("ord-2")->status, "FILLED");
}

TEST(SessionOrders, KeyThatLeavesTheOrdersAloneMergesNothing) {
    App app;
    for (int i = 0; i < 5; ++i) app.app_state.orders.push_back(numbered(i));
    app.sync_session_orders();
    app.screen.main_view.orders_focused = true;
    app.screen.main_view.orders_state.select(0);
    KeyEvent down;
    down.code = KeyCode::Char;
    down.ch = U'j';
    const uint64_t r = app.session_orders.revision();
    EXPECT_FALSE(handle_event(app, TermEvent::of(down)));
    EXPECT_EQ(app.screen.main_view.orders_state.selected, std::optional<size_t>(1));
    EXPECT_FALSE(app.orders_merge_due);
    update_before_draw(app);
    EXPECT_EQ(app.session_orders.revision(), r);
    EXPECT_EQ(app.session_orders.entries(), upserted_one_by_one({app.app_state.orders.vec()}));
}

}  // namespace
}  // namespace kelvix::tui
