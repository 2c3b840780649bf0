#include "core/model/order_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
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
    const Revision g = l.generation();
    l.push_back(with_id("2"));
    EXPECT_NE(l.generation(), g);
    EXPECT_EQ(held->size(), 1u);  // what the other reader holds stays as it was
    EXPECT_EQ(l.size(), 2u);
    l[0].status = "FILLED";
    EXPECT_FALSE((*held)[0].status);
}

TEST(OrderList, GenerationChangesWithEveryChangeAndOnlyThen) {
    OrderList l(std::vector<Order>{with_id("1")});
    const Revision g = l.generation();
    EXPECT_EQ(l.vec()[0].order_id, "1");
    EXPECT_EQ(l.generation(), g);
    OrderList other(std::vector<Order>{with_id("1")});
    EXPECT_NE(other.generation(), g);
    l = std::move(other);
    EXPECT_NE(l.generation(), g);
    const Revision g2 = l.generation();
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

// The order log's thread reads a list it was given and lets go of it while the UI thread goes on
// changing its own: the changes go into a copy, also once the other thread has let go, so the
// other thread's reads never meet a write (a build with ThreadSanitizer would say so).
TEST(OrderList, ListReadOnAnotherThreadIsNeverWrittenAgain) {
    for (int round = 0; round < 50; ++round) {
        OrderList l(std::vector<Order>{with_id("1"), with_id("2")});
        for (int take = 0; take < 2; ++take) {
            auto held = l.shared();
            const std::vector<Order>* list = held.get();
            std::string seen;
            std::thread reader([&seen, held = std::move(held)]() mutable {
                for (const Order& o : *held) seen += o.order_id.value_or("?") + o.status.value_or("-");
                held.reset();
            });
            std::vector<Order> out;
            if (take == 0) {
                l[0].status = "FILLED";
                EXPECT_NE(&l.vec(), list);  // a copy of its own
            } else {
                out = std::move(l).take();
                EXPECT_EQ(out.size(), 2u);
            }
            reader.join();
            EXPECT_EQ(seen, take == 0 ? "1-2-" : "1FILLED2-");
        }
    }
}

// A copy of a list shares its vector; a change to either goes into a vector of its own.
TEST(OrderList, CopiesShareTheListUntilOneChanges) {
    OrderList a(std::vector<Order>{with_id("1")});
    OrderList b = a;
    EXPECT_EQ(&a.vec(), &b.vec());
    b[0].status = "FILLED";
    EXPECT_FALSE(a[0].status);
    EXPECT_NE(&a.vec(), &b.vec());
    a.push_back(with_id("2"));
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].status, "FILLED");
}

}  // namespace
}  // namespace kelvix
