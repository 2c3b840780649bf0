// The kept realized P&L against matching everything again, over lists that change the way a
// session's do: fills completing, times moving, orders arriving, the list cleared.
#include "tui/components/realized_pnl.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "tui/app.h"
#include "tui/components/main_view.h"

namespace kelvix::tui {
namespace {

Order fill(int id, const std::string& sym, bool opening, bool buy, const char* status, std::string time, double qty,
           double price) {
    Order o;
    o.order_id = fmt::format("o{}", id);
    o.instrument = sym;
    o.side = buy ? "BUY" : "SELL";
    o.status = status;
    o.transaction_time = std::move(time);
    o.filled_quantity = qty;
    o.average_price = price;
    OrderLeg leg;
    leg.position_effect = opening ? "OPENING" : "CLOSING";
    o.legs = std::vector<OrderLeg>{leg};
    return o;
}

// The kept figure of every row must be the one a full match of the table's rows gives.
void expect_same_as_full_match(const SessionOrders& list, RealizedPnlCache& cache) {
    cache.follow(list);
    const std::vector<const Order*> rows = orders_table_rows(list);
    const std::vector<std::optional<double>> full = realized_pnl_by_row(rows);
    const std::vector<size_t>& idx = list.sorted_indices();
    ASSERT_EQ(full.size(), idx.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        EXPECT_EQ(cache.at(idx[i]), full[i]) << "row " << i << " order " << *rows[i]->order_id;
    }
}

TEST(RealizedPnlCache, FillsOnOneSymbolGiveWhatAFullMatchGives) {
    SessionOrders list;
    RealizedPnlCache cache;
    list.upsert("o1", fill(1, "AAA", true, true, "FILLED", "2026-12-15T09:00:00Z", 10, 100));
    list.upsert("o2", fill(2, "BBB", true, true, "FILLED", "2026-12-15T09:00:01Z", 5, 50));
    list.upsert("o3", fill(3, "AAA", false, false, "WORKING", "2026-12-15T09:00:02Z", 4, 103));
    list.upsert("o4", fill(4, "BBB", false, false, "FILLED", "2026-12-15T09:00:03Z", 5, 49));
    expect_same_as_full_match(list, cache);
    EXPECT_EQ(cache.at(2), std::nullopt);  // still working
    EXPECT_EQ(cache.at(3), std::optional<double>(-5.0));

    // The closing order on AAA fills: its row gets its figure, BBB's stays.
    list.upsert("o3", fill(3, "AAA", false, false, "FILLED", "2026-12-15T09:00:02Z", 4, 103));
    expect_same_as_full_match(list, cache);
    EXPECT_EQ(cache.at(2), std::optional<double>(12.0));
    EXPECT_EQ(cache.at(3), std::optional<double>(-5.0));

    // A second closing order takes what is left of the opening fill.
    list.upsert("o5", fill(5, "AAA", false, false, "FILLED", "2026-12-15T09:00:04Z", 10, 101));
    expect_same_as_full_match(list, cache);
    EXPECT_EQ(cache.at(4), std::optional<double>(6.0));

    list.clear();
    expect_same_as_full_match(list, cache);
    list.upsert("o9", fill(9, "CCC", false, true, "FILLED", "2026-12-15T10:00:00Z", 1, 1));
    expect_same_as_full_match(list, cache);
}

TEST(RealizedPnlCache, RandomChangesGiveWhatAFullMatchGives) {
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* statuses[] = {"FILLED", "WORKING", "CANCELLED", "NEW"};
    const std::string symbols[] = {"AAA", "BBB", "CCC", "DDD", ""};
    auto random_order = [&](int id) {
        // Few distinct times, so that equal times (and their tie rule) come up often.
        Order o = fill(id, symbols[pick(5)], pick(2) == 0, pick(2) == 0, statuses[pick(4)],
                       fmt::format("2026-12-15T09:00:{:02}Z", pick(12)), 1 + pick(20), 90 + pick(20));
        if (pick(10) == 0) o.transaction_time.reset();
        if (pick(15) == 0) o.legs.reset();
        return o;
    };
    SessionOrders list;
    RealizedPnlCache cache;
    std::vector<Order> orders;
    for (int i = 0; i < 200; ++i) {
        orders.push_back(random_order(i));
        list.upsert(*orders.back().order_id, orders.back());
    }
    expect_same_as_full_match(list, cache);
    for (int step = 0; step < 400; ++step) {
        const int what = pick(10);
        if (what == 0) {
            orders.push_back(random_order(static_cast<int>(orders.size())));
            list.upsert(*orders.back().order_id, orders.back());
        } else if (what == 1 && step % 97 == 0) {
            list.clear();
            for (const Order& o : orders) list.upsert(*o.order_id, o);
        } else {
            // Changes of one stored order: its status, time, symbol, position effect or fill.
            Order& o = orders[static_cast<size_t>(pick(static_cast<int>(orders.size())))];
            switch (pick(5)) {
                case 0: o.status = statuses[pick(4)]; break;
                case 1: o.transaction_time = fmt::format("2026-12-15T09:00:{:02}Z", pick(12)); break;
                case 2: o.instrument = symbols[pick(5)]; break;
                case 3: {
                    OrderLeg leg;
                    leg.position_effect = pick(2) ? "OPENING" : "CLOSING";
                    o.legs = std::vector<OrderLeg>{leg};
                    break;
                }
                default: o.filled_quantity = 1 + pick(20); break;
            }
            list.merge(orders);
        }
        if (step % 3 == 0) expect_same_as_full_match(list, cache);
    }
    expect_same_as_full_match(list, cache);
}

}  // namespace
}  // namespace kelvix::tui
