/*
 * Tests the channel's close rules. The receiver reports Closed only after the queue is empty and
 * every sender copy is gone, a sender notices a closed receiver, and drain keeps the order of
 * values.
 */
#include "core/model/channel.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelvix {
namespace {

TEST(Channel, ReceiverSeesEverySenderGoneAfterTheQueue) {
    auto ch = make_channel<int>();
    Sender<int> second = ch.tx;
    ASSERT_TRUE(ch.tx.send(1));
    ASSERT_TRUE(second.send(2));
    // Replacing tx with an empty Sender drops its count; second still keeps the channel open.
    ch.tx = Sender<int>();
    int v = 0;
    EXPECT_EQ(ch.rx.try_recv(v), RecvStatus::Value);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(ch.rx.try_recv(v), RecvStatus::Value);
    EXPECT_EQ(ch.rx.try_recv(v), RecvStatus::Empty);  // one sender is still there
    // The last sender is moved into the thread and released there, so the blocked recv below must
    // wake when the sender count reaches zero.
    std::thread t([s = std::move(second)]() mutable {
        s.send(3);
        s = Sender<int>();
    });
    EXPECT_EQ(ch.rx.recv(), 3);
    EXPECT_EQ(ch.rx.recv(), std::nullopt);  // returns instead of waiting forever
    t.join();
    EXPECT_EQ(ch.rx.try_recv(v), RecvStatus::Closed);
    EXPECT_EQ(ch.rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Channel, SenderSeesTheReceiverGone) {
    auto ch = make_channel<std::string>();
    EXPECT_TRUE(ch.tx.receiver_alive());
    ch.rx.close();
    EXPECT_FALSE(ch.tx.receiver_alive());
    EXPECT_FALSE(ch.tx.send("lost"));
    EXPECT_FALSE(Sender<std::string>().send("no channel"));
}

TEST(Channel, DrainTakesEverythingInOrder) {
    auto ch = make_channel<int>();
    for (int i = 0; i < 5; ++i) ch.tx.send(i);
    // Starts true so the check proves drain clears it while a sender remains.
    bool closed = true;
    auto got = ch.rx.drain(closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), (std::vector<int>{0, 1, 2, 3, 4}));
    ch.tx = Sender<int>();
    ch.rx.drain(closed);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kelvix
