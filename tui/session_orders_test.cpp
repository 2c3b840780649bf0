// The session order list's merge: what it keeps is what upserting every order gives, and an
// order that comes back unchanged changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/fake_broker.h"
#include "tui/app.h"
#include "tui/components/main_view.h"
#include "tui/keys.h"
#include "tui/main_loop.h"
#include "tui/screens/screen.h"
#include "tui/session_orders.h"

namespace kelvix::tui {
namespace {

using testing::make_order;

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
    const Revision r = s.revision();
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
    const Revision r = s.revision();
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

// A long list is compared with the stored one by the positions its orders had last time: what
// the session list keeps and logs as changed is still what upserting every order in turn gives,
// also when a key comes twice in a list and its first copy changes the entry that the second
// copy equals.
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
        const Revision r = s.revision();
        s.merge({numbered(1), changed});
        EXPECT_NE(s.revision(), r);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(*s.find("chain-7"), changed);
        EXPECT_EQ(s.change_log().back(), s.size() - 1);
        // The same through a single upsert, back to the first version.
        const Revision r2 = s.revision();
        s.upsert("chain-7", base);
        EXPECT_NE(s.revision(), r2);
        EXPECT_EQ(*s.find("chain-7"), base);
    }
}

// A stale update does not undo a newer one, whichever way the order comes in. A version counts
// within one order id only: another order of the same chain replaces the stored one whatever its
// version. Without a version on the arriving order, only an end or a fill taken back is stale.
TEST(SessionOrders, AnOvertakenUpdateLeavesTheStoredOrder) {
    struct Side {
        const char* id;
        std::optional<int64_t> version;
        const char* status;
        std::optional<double> filled = std::nullopt;
    };
    const struct Case {
        Side stored, arriving;
        bool replaced;
    } cases[] = {
        {{"10", 3, "WORKING"}, {"10", 2, "CANCELED"}, false},
        {{"10", 3, "WORKING"}, {"10", 3, "CANCELED"}, true},
        {{"10", 3, "WORKING"}, {"10", 4, "CANCELED"}, true},
        {{"10", 1, "WORKING"}, {"10", 0, "CANCELED"}, false},
        {{"10", std::nullopt, "WORKING"}, {"10", 2, "CANCELED"}, true},
        {{"10", std::nullopt, "WORKING"}, {"10", std::nullopt, "CANCELED"}, true},
        // The chain's next order, at its own first version.
        {{"10", 3, "WORKING"}, {"11", 1, "WORKING"}, true},
        {{"10", 5, "FILLED"}, {"11", 1, "WORKING"}, true},
        // No version: moving on is taken, going back is not.
        {{"10", 3, "WORKING"}, {"10", std::nullopt, "CANCELED"}, true},
        {{"10", 3, "WORKING", 2}, {"10", std::nullopt, "WORKING", 5}, true},
        {{"10", 3, "FILLED"}, {"10", std::nullopt, "WORKING"}, false},
        {{"10", 3, "WORKING", 5}, {"10", std::nullopt, "WORKING", 2}, false},
    };
    auto make = [](const Side& side) {
        Order o = numbered(1, side.status);
        o.order_id = side.id;
        o.order_chain_id = "C1";
        o.version = side.version;
        o.filled_quantity = side.filled;
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.stored.id << " v" << c.stored.version.value_or(-1) << " " << c.stored.status << ", then "
                     << c.arriving.id << " v" << c.arriving.version.value_or(-1) << " " << c.arriving.status);
        const Order stored = make(c.stored), arriving = make(c.arriving);
        const Order& want = c.replaced ? arriving : stored;
        SessionOrders one;
        one.upsert("C1", stored);
        const Revision r = one.revision();
        one.upsert("C1", arriving);
        EXPECT_EQ(*one.find("C1"), want);
        EXPECT_EQ(one.revision() != r, c.replaced);
        SessionOrders merged;
        merged.merge({stored, numbered(2)});
        merged.merge({numbered(2), arriving});  // at another position than before
        EXPECT_EQ(*merged.find("C1"), want);
        SessionOrders hinted;
        hinted.merge({stored});
        hinted.merge({arriving});  // at the same position
        EXPECT_EQ(*hinted.find("C1"), want);
    }
}

TEST(SessionOrders, SyncOfAnUnchangedAccountListChangesNothing) {
    App app;
    for (int i = 0; i < 5; ++i) app.app_state.orders.push_back(numbered(i));
    app.sync_session_orders();
    ASSERT_EQ(app.session_orders.size(), 5u);
    const Revision r = app.session_orders.revision();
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
    const Revision r = app.session_orders.revision();
    EXPECT_FALSE(handle_event(app, TermEvent::of(down)));
    EXPECT_EQ(app.screen.main_view.orders_state.selected, std::optional<size_t>(1));
    EXPECT_FALSE(app.orders_merge_due);
    update_before_draw(app);
    EXPECT_EQ(app.session_orders.revision(), r);
    EXPECT_EQ(app.session_orders.entries(), upserted_one_by_one({app.app_state.orders.vec()}));
}

// The rows `x` cancels from must be the rows the screen draws, after every kind of change to the
// list: the row order is worked out once and kept until an order is added, a stored order's time
// text changes or the list is emptied.
TEST(SessionOrderList, RowsFollowEveryChangeAndMatchTheScreen) {
    auto issued = [](std::string id, std::string time) {
        Order o = make_order(std::move(id), "I", "");
        o.transaction_time.reset();
        o.issue_time = std::move(time);
        return o;
    };
    Order untimed = make_order("u", "U", "");
    untimed.transaction_time.reset();
    SessionOrders so;
    auto rows = [&] {
        std::vector<std::string> ids;
        for (size_t i : sorted_order_indices(so)) ids.push_back(so.entries()[i].first);
        std::vector<std::string> drawn;
        for (const Order* o : orders_table_rows(so)) drawn.push_back(*o->order_id);
        EXPECT_EQ(ids, drawn);
        // The plain rule: time texts compared byte by byte, newest first, the later-seen first.
        std::vector<size_t> plain(so.size());
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = i;
        auto text = [&](size_t i) {
            const Order& o = so.entries()[i].second;
            return o.transaction_time.value_or(o.issue_time.value_or(""));
        };
        std::sort(plain.begin(), plain.end(),
                  [&](size_t a, size_t b) { return text(a) != text(b) ? text(a) > text(b) : a > b; });
        std::vector<std::string> want;
        for (size_t i : plain) want.push_back(so.entries()[i].first);
        EXPECT_EQ(ids, want);
        return ids;
    };
    struct Step {
        const char* what;
        std::vector<Order> upserts;
        std::vector<std::string> want;
    } steps[] = {
        {"arrivals in time order",
         {untimed, make_order("a", "A", "2026-01-01T10:00:00Z"), make_order("b", "B", "2026-01-01T10:00:00Z"),
          issued("c", "2026-01-01T10:00:01Z")},
         {"c", "b", "a", "u"}},
        {"a stored order moves later", {make_order("a", "A", "2026-01-01T11:00:00Z")}, {"a", "c", "b", "u"}},
        {"a status change keeps the rows",
         {make_order("b", "B", "2026-01-01T10:00:00Z", "FILLED")},
         {"a", "c", "b", "u"}},
        {"a late arrival with an old time", {make_order("d", "D", "2026-01-01T09:00:00Z")}, {"a", "c", "b", "d", "u"}},
        {"a time text that only extends another",
         {make_order("b", "B", "2026-01-01T10:00:01Z0")},
         {"a", "b", "c", "d", "u"}},
        {"a time text beyond ASCII", {make_order("u", "U", "2026-01-01T\xc3\xa9")}, {"u", "a", "b", "c", "d"}},
        {"texts that differ only after 24 bytes",
         {make_order("e", "E", "2026-01-01T12:00:00.000Z+"), make_order("f", "F", "2026-01-01T12:00:00.000Z"),
          make_order("g", "G", std::string("2026-01-01T12:00:00.000Z\0", 25))},
         {"u", "e", "g", "f", "a", "b", "c", "d"}},
    };
    for (const Step& step : steps) {
        for (const Order& o : step.upserts) so.upsert(*o.order_id, o);
        EXPECT_EQ(rows(), step.want) << step.what;
    }
    so.clear();
    EXPECT_TRUE(rows().empty());
    so.upsert("z", make_order("z", "Z", "t"));
    EXPECT_EQ(rows(), std::vector<std::string>{"z"});
}

// Drawing keeps the realized P&L between frames: every change of the list, and a list put in
// place of another, must show on the next frame.
TEST(SessionOrderList, DrawnPnlFollowsTheList) {
    auto fill = [](std::string id, std::string side, std::string effect, std::string time, double price,
                   std::string status) {
        Order o = make_order(std::move(id), "AAPL", std::move(time), std::move(status));
        o.side = std::move(side);
        o.quantity = 10;
        o.filled_quantity = 10;
        o.average_price = price;
        OrderLeg leg;
        leg.position_effect = std::move(effect);
        o.legs = std::vector<OrderLeg>{leg};
        return o;
    };
    App app;
    app.session_orders.upsert("o1", fill("o1", "BUY", "OPENING", "2026-01-01T10:00:00Z", 100, "FILLED"));
    app.session_orders.upsert("c1", fill("c1", "SELL", "CLOSING", "2026-01-01T11:00:00Z", 105, "WORKING"));
    auto frame = [&] {
        widgets::Buffer buf(120, 30);
        render(buf, buf.area(), app);
        return buf.to_string();
    };
    EXPECT_EQ(frame().find("+50.00"), std::string::npos);
    app.session_orders.upsert("c1", fill("c1", "SELL", "CLOSING", "2026-01-01T11:00:00Z", 105, "FILLED"));
    EXPECT_NE(frame().find("+50.00"), std::string::npos);

    App other;
    other.session_orders.upsert("o1", fill("o1", "BUY", "OPENING", "2026-01-01T10:00:00Z", 100, "FILLED"));
    other.session_orders.upsert("c1", fill("c1", "SELL", "CLOSING", "2026-01-01T11:00:00Z", 107, "FILLED"));
    other.session_orders.upsert("c1", fill("c1", "SELL", "CLOSING", "2026-01-01T11:00:00Z", 110, "FILLED"));
    app.session_orders = other.session_orders;  // a list with as many changes behind it
    std::string shown = frame();
    EXPECT_EQ(shown.find("+50.00"), std::string::npos);
    EXPECT_NE(shown.find("+100.00"), std::string::npos);
    app.session_orders.clear();
    EXPECT_EQ(frame().find("+100.00"), std::string::npos);
}

TEST(SessionOrderList, KeysMergeAndNewestFirst) {
    App app;
    Order chained = make_order("10", "A", "2026-01-01T10:00:00Z");
    chained.order_chain_id = "C1";
    Order keyless = make_order("", "B", "2026-01-01T10:00:00Z");
    keyless.order_id.reset();
    Order empty_id = make_order("", "B", "2026-01-01T10:00:00Z");
    app.app_state.orders = {chained, keyless, empty_id, make_order("11", "T1", ""), make_order("12", "T2", "")};
    app.sync_session_orders();
    EXPECT_EQ(app.session_orders.size(), 3u);
    ASSERT_NE(app.session_orders.find("C1"), nullptr);

    Order next = chained;
    next.order_id = "20";  // a new version of the chain
    next.status = "FILLED";
    next.transaction_time = "2026-01-01T09:00:00Z";
    app.app_state.orders = {next};
    app.sync_session_orders();
    EXPECT_EQ(app.session_orders.size(), 3u);
    EXPECT_EQ(app.session_orders.find("C1")->status, "FILLED");

    Order issued = make_order("13", "I", "");
    issued.transaction_time.reset();
    issued.issue_time = "2026-01-01T09:30:00Z";
    app.app_state.orders = {issued};
    app.sync_session_orders();
    std::vector<std::string> ids;
    for (const Order& o : sorted_orders(app.session_orders)) ids.push_back(*o.order_id);
    // Newest time first; equal (empty) times: the one seen later first.
    EXPECT_EQ(ids, (std::vector<std::string>{"13", "20", "12", "11"}));
}

}  // namespace
}  // namespace kelvix::tui
