/*
 * Checks the realized P&L matcher. Orders are built from compact Fill rows and handed over newest
 * first, the way the table lists them. pnl_of compares the per-key map from realized_pnl with the
 * row-by-row figures from realized_pnl_by_row, so each case exercises both entry points. Further
 * tests cover time order regardless of list order, figures that are not finite numbers, and the
 * exact status texts that count as final.
 */
#include "tui/components/realized_pnl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kelvix::tui {
namespace {

// One order written as a test row. A null sym leaves the instrument unset, and filled or avg may
// be nullopt for an order that carries no fill figures.
struct Fill {
    const char* key;
    const char* sym;
    const char* side;
    const char* effect;  // first leg's position effect; nullptr: no legs
    const char* status;
    const char* time;  // nullptr: no time at all
    std::optional<double> filled;
    std::optional<double> avg;
};

// A null effect leaves legs unset rather than empty, and a null time leaves transaction_time
// unset. Sell quantities in the cases are negative, as the closing rows show.
Order make(const Fill& f) {
    Order o;
    o.order_id = f.key;
    if (f.sym) o.instrument = f.sym;
    o.side = f.side;
    o.status = f.status;
    if (f.time) o.transaction_time = f.time;
    if (f.effect) {
        OrderLeg leg;
        leg.position_effect = f.effect;
        o.legs = std::vector<OrderLeg>{leg};
    }
    o.filled_quantity = f.filled;
    o.average_price = f.avg;
    return o;
}

// Orders are given oldest first here and handed over newest first, as the table lists them.
std::unordered_map<std::string_view, double> pnl_of(const std::vector<Fill>& oldest_first) {
    // The returned map is keyed by string_view, so the orders it was built from live in this
    // static store past the call. The next pnl_of call clears the store.
    static std::vector<Order> store;
    store.clear();
    for (const Fill& f : oldest_first) store.push_back(make(f));
    std::vector<const Order*> newest_first;
    // Reverse iteration turns the oldest-first input into the newest-first order the table uses.
    for (auto it = store.rbegin(); it != store.rend(); ++it) newest_first.push_back(&*it);
    auto by_key = realized_pnl(newest_first);
    // The table reads the figures row by row: each row must show what its key maps to.
    const auto by_row = realized_pnl_by_row(newest_first);
    // Every row must have a figure exactly when its key is in the map.
    EXPECT_EQ(by_row.size(), newest_first.size());
    for (std::size_t i = 0; i < newest_first.size() && i < by_row.size(); ++i) {
        const auto it = by_key.find(*newest_first[i]->order_id);
        EXPECT_EQ(by_row[i].has_value(), it != by_key.end()) << *newest_first[i]->order_id;
        // NaN figures skip the value check because NaN never compares equal, even to itself.
        if (by_row[i] && it != by_key.end() && !std::isnan(it->second)) {
            EXPECT_EQ(*by_row[i], it->second);
        }
    }
    return by_key;
}

TEST(RealizedPnl, MatchesClosingOrdersFirstInFirstOut) {
    using Want = std::unordered_map<std::string, double>;
    // Times T1, T2, … sort in listing order. want names every key expected to get a figure. In the
    // first case, c1 closes 60 of the 100 opened at 10.0 at 10.5, giving 60 × 0.5 = 30. c2 closes
    // the remaining 40 at 9.5, giving 40 × −0.5 = −20. In the spanning case, c sells 3 at 13
    // against 2 at 10 and 1 of 2 at 12, giving 2 × 3 + 1 × 1 = 7.
    struct Case {
        const char* name;
        std::vector<Fill> orders;
        Want want;
    } cases[] = {
        {"one open fill used by two closing sells",
         {{"o", "A", "BUY", "OPENING", "FILLED", "T1", 100, 10.0},
          {"c1", "A", "SELL", "CLOSING", "FILLED", "T2", -60, 10.5},
          {"c2", "A", "SELL", "CLOSING", "FILLED", "T3", -40, 9.5}},
         {{"c1", 30.0}, {"c2", -20.0}}},
        {"short opened by a sell, closed by a buy",
         {{"o", "A", "SELL", "OPENING", "FILLED", "T1", -10, 20.0},
          {"c", "A", "BUY", "CLOSING", "FILLED", "T2", 10, 18.0}},
         {{"c", 20.0}}},
        {"closing more than was opened matches only what was opened",
         {{"o", "A", "BUY", "OPENING", "FILLED", "T1", 5, 10.0},
          {"c", "A", "SELL", "CLOSING", "FILLED", "T2", -8, 11.0}},
         {{"c", 5.0}}},
        {"open fills used up: zero",
         {{"o", "A", "BUY", "OPENING", "FILLED", "T1", 5, 10.0},
          {"c1", "A", "SELL", "CLOSING", "FILLED", "T2", -5, 11.0},
          {"c2", "A", "SELL", "CLOSING", "FILLED", "T3", -5, 12.0}},
         {{"c1", 5.0}, {"c2", 0.0}}},
        {"two open fills, one closing order spanning both",
         {{"o1", "A", "BUY", "OPENING", "FILLED", "T1", 2, 10.0},
          {"o2", "A", "BUY", "OPENING", "FILLED", "T2", 2, 12.0},
          {"c", "A", "SELL", "CLOSING", "FILLED", "T3", -3, 13.0}},
         {{"c", 3.0 * 2 + 1.0 * 1}}},
        {"a closing order older than the opening one still matches it (fills are gathered first)",
         {{"c", "A", "SELL", "CLOSING", "FILLED", "T1", -1, 11.0},
          {"o", "A", "BUY", "OPENING", "FILLED", "T2", 1, 10.0}},
         {{"c", 1.0}}},
        {"instruments are kept apart; no open fill in B: no P&L",
         {{"o", "A", "BUY", "OPENING", "FILLED", "T1", 1, 10.0},
          {"c", "B", "SELL", "CLOSING", "FILLED", "T2", -1, 11.0}},
         {}},
        {"open closing order, unfilled closing order, unfilled or open opening orders",
         {{"o1", "A", "BUY", "OPENING", "WORKING", "T1", 1, 10.0},
          {"o2", "A", "BUY", "OPENING", "CANCELLED", "T2", 0, 10.0},
          {"o3", "A", "BUY", "OPENING", "FILLED", "T3", 1, 10.0},
          {"c1", "A", "SELL", "CLOSING", "WORKING", "T4", -1, 11.0},
          {"c2", "A", "SELL", "CLOSING", "CANCELLED", "T5", 0, 11.0},
          {"c3", "A", "SELL", "CLOSING", "FILLED", "T6", -1, std::nullopt},
          {"c4", "A", "SELL", "CLOSING", "filled", "T7", -1, 11.0}},
         {}},
        {"orders without legs or with another effect are neither side",
         {{"o1", "A", "BUY", nullptr, "FILLED", "T1", 1, 10.0},
          {"o2", "A", "BUY", "OPENING", "FILLED", "T2", 1, 10.0},
          {"c1", "A", "SELL", nullptr, "FILLED", "T3", -1, 11.0},
          {"c2", "A", "SELL", "CLOSE", "FILLED", "T4", -1, 11.0},
          {"c3", "A", "SELL", "CLOSING", "FILLED", "T5", -1, 12.0}},
         {{"c3", 2.0}}},
        {"an opening order without instrument gives no fill",
         {{"o", nullptr, "BUY", "OPENING", "FILLED", "T1", 1, 10.0},
          {"c", nullptr, "SELL", "CLOSING", "FILLED", "T2", -1, 11.0}},
         {}},
    };
    for (const auto& c : cases) {
        const auto got = pnl_of(c.orders);
        // The size check makes any unexpected extra key fail the case, not just a missing or wrong
        // one.
        EXPECT_EQ(got.size(), c.want.size()) << c.name;
        for (const auto& [k, v] : c.want) {
            ASSERT_TRUE(got.count(k)) << c.name << ": no P&L for " << k;
            // A tolerance absorbs rounding in sums such as 3.0 * 2 + 1.0 * 1.
            EXPECT_NEAR(got.at(k), v, 1e-9) << c.name << ": " << k;
        }
    }
}

TEST(RealizedPnl, ProcessesInTimeOrderWhateverTheListOrder) {
    // Handed over in a shuffled order, times decide; orders without a time come first.
    std::vector<Order> store = {
        make({"c", "A", "SELL", "CLOSING", "FILLED", "2026-12-15T10:00:02Z", -1, 12.0}),
        make({"o2", "A", "BUY", "OPENING", "FILLED", "2026-12-15T10:00:01Z", 1, 11.0}),
        make({"o1", "A", "BUY", "OPENING", "FILLED", nullptr, 1, 10.0}),
    };
    // The list holds o2, c, o1. o1 has no time, so it is processed first, and c is matched against
    // it: 12 − 10 = 2, even though o1 comes last in the list.
    std::vector<const Order*> list = {&store[1], &store[0], &store[2]};
    EXPECT_NEAR(realized_pnl(list).at("c"), 2.0, 1e-9);  // matched against o1 at 10.00

    // Equal times: the table's order (newest seen first) is kept, so o2 is matched first.
    std::vector<Order> ties = {
        make({"o2", "A", "BUY", "OPENING", "FILLED", "T", 1, 11.0}),
        make({"o1", "A", "BUY", "OPENING", "FILLED", "T", 1, 10.0}),
        make({"c", "A", "SELL", "CLOSING", "FILLED", "U", -1, 12.0}),
    };
    // tl holds c, o2, o1. "U" sorts after "T", so c comes after both openings. o2 and o1 share
    // time T and keep their list order, so c matches o2: 12 − 11 = 1.
    std::vector<const Order*> tl = {&ties[2], &ties[0], &ties[1]};
    EXPECT_NEAR(realized_pnl(tl).at("c"), 1.0, 1e-9);
}

// Only checks that the call returns and which keys get entries. c1, with an infinite closing
// quantity, gets one. c2, whose filled quantity is NaN, gets none. The values themselves are not
// checked.
TEST(RealizedPnl, FiguresThatAreNotNumbersNeverHang) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto got = pnl_of({{"o1", "A", "BUY", "OPENING", "FILLED", "T1", nan, 10.0},
                             {"o2", "A", "BUY", "OPENING", "FILLED", "T2", inf, 10.0},
                             {"c1", "A", "SELL", "CLOSING", "FILLED", "T3", -inf, 11.0},
                             {"c2", "A", "SELL", "CLOSING", "FILLED", "T4", nan, 11.0}});
    EXPECT_TRUE(got.count("c1"));
    EXPECT_FALSE(got.count("c2"));
}

// Matching is exact: lower case, a trailing space, an empty text and a missing status are all not
// final.
TEST(FinalStatus, ExactTextsOnly) {
    for (const char* s : {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"})
        EXPECT_TRUE(is_final_status(std::string(s))) << s;
    for (const char* s : {"filled", "WORKING", "", "FILLED "}) EXPECT_FALSE(is_final_status(std::string(s))) << s;
    EXPECT_FALSE(is_final_status(std::nullopt));
}

}  // namespace
}  // namespace kelvix::tui
