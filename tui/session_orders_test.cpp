// The session order list's merge: what it keeps is what upserting every order gives, and an
// order that comes back unchanged changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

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
    app.main_view.orders_focused = true;
    app.main_view.orders_state.select(0);
    KeyEvent down;
    down.code = KeyCode::Char;
    down.ch = U'j';
    const uint64_t r = app.session_orders.revision();
    EXPECT_FALSE(handle_event(app, TermEvent::of(down)));
    EXPECT_EQ(app.main_view.orders_state.selected, std::optional<size_t>(1));
    EXPECT_FALSE(app.orders_merge_due);
    update_before_draw(app);
    EXPECT_EQ(app.session_orders.revision(), r);
    EXPECT_EQ(app.session_orders.entries(), upserted_one_by_one({app.app_state.orders.vec()}));
}

}  // namespace
}  // namespace kelvix::tui
