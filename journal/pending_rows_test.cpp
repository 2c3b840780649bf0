// The rows the order log holds between its queue and the file: which of them are written, which
// a later row stands for, and what a long backlog keeps.
#include "journal/pending_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvix {
namespace {

// Sets only the id, version and status, the fields that the key and written() read.
Order row(std::optional<std::string> id, std::optional<int64_t> version, std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

// With `shared` set the orders go in behind a shared pointer, otherwise as the owned vector, so
// take is tested with both forms.
LogEvent::Rows rows(std::string account, std::vector<Order> orders, bool shared = false) {
    LogEvent::Rows r;
    r.account = std::move(account);
    if (shared) r.shared = std::make_shared<const std::vector<Order>>(std::move(orders));
    else r.owned = std::move(orders);
    return r;
}

// What a batch writes: the rows neither dropped nor replaced later, as "id/version status".
std::vector<std::string> written(const PendingRows& p) {
    // A missing id or version shows as "-"; for example, a row with no id and version 1 reads "-/1
    // WORKING A".
    std::vector<std::string> out;
    for (const auto& s : p.slots()) {
        if (s.dropped || s.replaced_later) continue;
        const Order& o = p.order(s);
        out.push_back(o.order_id.value_or("-") + "/" + (o.version ? std::to_string(*o.version) : "-") + " " +
                      o.status.value_or("") + " " + p.account(s));
    }
    return out;
}

TEST(PendingRows, ALaterRowOfTheSameOrderAndVersionStandsForTheEarlierOne) {
    const struct Case {
        const char* what;
        std::vector<LogEvent::Rows> lists;
        size_t dropped;
        std::vector<std::string> written;
    } cases[] = {
        {"the same row again is dropped",
         [] {
             // Each row repeats exactly, so the second list drops both rows of the first. The
             // first list's live count reaches zero and its orders are let go, and the written
             // rows come from the shared list.
             std::vector<LogEvent::Rows> l;
             l.push_back(rows("A", {row("1", 1), row("2", 1)}));
             l.push_back(rows("A", {row("1", 1), row("2", 1)}, true));
             return l;
         }(),
         2,
         {"1/1 WORKING A", "2/1 WORKING A"}},
        {"a changed row under the same version replaces the earlier one, which stays for a refusal",
         [] {
             // The FILLED row differs only in status, so nothing is dropped. The WORKING row is
             // flagged replaced_later, and only FILLED is written.
             std::vector<LogEvent::Rows> l;
             l.push_back(rows("A", {row("1", 1)}));
             l.push_back(rows("A", {row("1", 1, "FILLED")}));
             return l;
         }(),
         0,
         {"1/1 FILLED A"}},
        {"another account's row is kept apart",
         [] {
             // Account B's row has the same id and version, so it is not dropped. A's row is
             // flagged instead, and only B's row is written.
             std::vector<LogEvent::Rows> l;
             l.push_back(rows("A", {row("1", 1)}));
             l.push_back(rows("B", {row("1", 1)}));
             return l;
         }(),
         0,
         {"1/1 WORKING B"}},
        {"rows without an id or a version are never matched",
         [] {
             // None of these rows enters the table, so all four stay pending and are written.
             std::vector<LogEvent::Rows> l;
             l.push_back(rows("A", {row(std::nullopt, 1), row("1", std::nullopt)}));
             l.push_back(rows("A", {row(std::nullopt, 1), row("1", std::nullopt)}));
             return l;
         }(),
         0,
         {"-/1 WORKING A", "1/- WORKING A", "-/1 WORKING A", "1/- WORKING A"}},
        {"a new version is a row of its own",
         [] {
             // Version 2 is a different key, so both versions are written.
             std::vector<LogEvent::Rows> l;
             l.push_back(rows("A", {row("1", 1)}));
             l.push_back(rows("A", {row("1", 2)}));
             return l;
         }(),
         0,
         {"1/1 WORKING A", "1/2 WORKING A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingRows p;
        size_t dropped = 0;
        // Each list is copied because take moves out of its argument and `cases` is const.
        for (auto l : c.lists) dropped += p.take(l);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(written(p), c.written);
        p.clear();
        EXPECT_TRUE(p.empty());
        EXPECT_TRUE(p.slots().empty());
    }
}

// A long backlog of the same large list, shared and copied, while its lists are packed together:
// what is left to write is every version once.
TEST(PendingRows, ALongBacklogKeepsOnlyTheRowsStillToWrite) {
    PendingRows p;
    std::vector<std::string> want;
    for (int k = 0; k < 6; ++k) {
        std::vector<Order> l;
        // The first 100 orders take version k, so they are new keys every time; the other 1900
        // repeat version 1 and drop their earlier copies.
        for (int i = 0; i < 2000; ++i) l.push_back(row(std::to_string(i), i < 100 ? k : 1));
        // Even k lists go in shared and odd ones owned, so compaction has to copy some lists and
        // move others.
        auto r = rows("A", std::move(l), k % 2 == 0);
        // Live and dead counts after each take run 2000/0, 2100/1900, 2200/3800, 2300/5700. The
        // fourth take compacts, rebuilding the first three lists with 100 rows each; the last two
        // takes stay below the threshold.
        p.take(r);
    }
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i) + "/" + std::to_string(k) + " WORKING A");
    for (int i = 100; i < 2000; ++i) want.push_back(std::to_string(i) + "/1 WORKING A");
    std::vector<std::string> got = written(p);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // 600 new-version rows plus 1900 version-1 rows give 2500 live rows.
    EXPECT_EQ(p.live(), want.size());
}

}  // namespace
}  // namespace kelvix
