#include "tui/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvix::tui {
namespace {

// Every part runs exactly once and is done when run returns, whatever the pool's size and the
// number of parts, over many runs in a row (a helper that wakes late must not take a part of
// the next run or call a job that has returned).
TEST(WorkerPool, EveryPartRunsOnceBeforeRunReturns) {
    for (unsigned helpers : {0U, 1U, 3U}) {
        WorkerPool pool(helpers);
        EXPECT_EQ(pool.helpers(), helpers);
        for (size_t parts : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
            for (int round = 0; round < 200; ++round) {
                std::vector<std::atomic<int>> calls(parts);
                pool.run(parts, [&](size_t p) { calls[p].fetch_add(1, std::memory_order_relaxed); });
                for (size_t p = 0; p < parts; ++p)
                    ASSERT_EQ(calls[p].load(), 1) << helpers << " helpers, part " << p << " of " << parts;
            }
        }
    }
}

TEST(WorkerPool, HelpersTakeParts) {
    WorkerPool pool(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    // Parts that wait a little give the helpers time to wake and take some.
    for (int round = 0; round < 20 && !elsewhere; ++round)
        pool.run(16, [&](size_t) {
            if (std::this_thread::get_id() != caller) elsewhere = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    EXPECT_TRUE(elsewhere);
}

}  // namespace
}  // namespace kelvix::tui
