#include "core/model/order_list.h"

#include <gtest/gtest.h>

#include <atomic>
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

// The order log's thread reads a list it was given and lets go of it while the UI thread goes on;
// the UI thread learns of it only from the list's count, and then changes the list in place. The
// reads must come before those writes, by the count alone: the flag between the threads here is
// relaxed and orders nothing, so a build with ThreadSanitizer reports a write in place that does
// not acquire the other thread's release of the list.
TEST(OrderList, ListLetGoOfOnAnotherThreadIsWrittenInPlaceAfterItsReads) {
    for (int round = 0; round < 50; ++round) {
        OrderList l(std::vector<Order>{with_id("1"), with_id("2")});
        for (int take = 0; take < 2; ++take) {
            auto held = l.shared();
            const std::vector<Order>* list = &l.vec();
            std::atomic<bool> let_go{false};
            std::string seen;
            std::thread reader([&seen, &let_go, held = std::move(held)]() mutable {
                for (const Order& o : *held) seen += o.order_id.value_or("?") + o.status.value_or("-");
                held.reset();
                let_go.store(true, std::memory_order_relaxed);
            });
            while (!let_go.load(std::memory_order_relaxed)) std::this_thread::yield();
            std::vector<Order> out;
            if (take == 0) {
                l[0].status = "FILLED";
                EXPECT_EQ(&l.vec(), list);  // nobody else holds it: written where it is
            } else {
                out = std::move(l).take();
                EXPECT_EQ(out.size(), 2u);
            }
            reader.join();
            EXPECT_EQ(seen, take == 0 ? "1-2-" : "1FILLED2-");
        }
    }
}

}  // namespace
}  // namespace kelvix
