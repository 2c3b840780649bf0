#include "core/model/order_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvix {
namespace {

Order with_id(const char* id) {
    Order o;
    o.order_id = id;
    return o;
}

TEST(OrderList, ReadsAsTheVectorItHolds) {
    OrderList l;
    EXPECT_TRUE(l.empty());
    l = {with_id("1"), with_id("2")};
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].order_id, "2");
    const std::vector<Order>& v = l;
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(l == v);
}

TEST(OrderList, SharedListIsCopiedOnlyWhenChanged) {
    OrderList l(std::vector<Order>{with_id("1")});
    auto held = l.shared();
    EXPECT_EQ(held.get(), &l.vec());  // no copy to share it
    const uint64_t g = l.generation();
    l.push_back(with_id("2"));
    EXPECT_NE(l.generation(), g);
    EXPECT_EQ(held->size(), 1u);  // what the other reader holds stays as it was
    EXPECT_EQ(l.size(), 2u);
    l[0].status = "FILLED";
    EXPECT_FALSE((*held)[0].status);
}

TEST(OrderList, GenerationChangesWithEveryChangeAndOnlyThen) {
    OrderList l(std::vector<Order>{with_id("1")});
    const uint64_t g = l.generation();
    EXPECT_EQ(l.vec()[0].order_id, "1");
    EXPECT_EQ(l.generation(), g);
    OrderList other(std::vector<Order>{with_id("1")});
    EXPECT_NE(other.generation(), g);
    l = std::move(other);
    EXPECT_NE(l.generation(), g);
    const uint64_t g2 = l.generation();
    l.clear();
    EXPECT_NE(l.generation(), g2);
    EXPECT_TRUE(l.empty());
}

TEST(OrderList, TakeMovesAnUnsharedListAndCopiesAShared) {
    OrderList l(std::vector<Order>{with_id("1")});
    auto held = l.shared();
    std::vector<Order> out = std::move(l).take();
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(held->size(), 1u);
    EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace kelvix
