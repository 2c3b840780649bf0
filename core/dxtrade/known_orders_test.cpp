// The stream side's memory of the last order lists: what it gives is what decoding every order
// gives, and what it says changed is all a reader of the list before needs to look at.
#include "core/dxtrade/known_orders.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dxtrade/frame.h"

namespace kelvix::dxtrade {
namespace {

using json = nlohmann::json;

std::string envelope(const std::string& account, const std::vector<std::string>& orders, bool body_first = false) {
    std::string body;
    for (size_t i = 0; i < orders.size(); ++i) body += (i ? "," : "") + orders[i];
    if (body_first) return R"({"type":"ORDERS","body":[)" + body + R"(],"accountId":)" + account + "}";
    return R"({"type":"ORDERS","accountId":)" + account + R"(,"body":[)" + body + "]}";
}

// Both readings of one frame, message by message: the same variant and, for order lists and
// unknown messages, the same contents.
void expect_same_reading(const AtmosphereFrame& known, const AtmosphereFrame& plain, const std::string& what) {
    ASSERT_EQ(known.messages.size(), plain.messages.size()) << what;
    for (size_t i = 0; i < known.messages.size(); ++i) {
        ASSERT_EQ(known.messages[i].index(), plain.messages[i].index()) << what;
        if (const auto* k = std::get_if<msg::Orders>(&known.messages[i])) {
            const auto& p = std::get<msg::Orders>(plain.messages[i]);
            EXPECT_EQ(k->account_id, p.account_id) << what;
            EXPECT_EQ(k->orders, p.orders) << what;
        } else if (const auto* k = std::get_if<msg::Unknown>(&known.messages[i])) {
            const auto& p = std::get<msg::Unknown>(plain.messages[i]);
            EXPECT_EQ(k->msg_type, p.msg_type) << what;
            EXPECT_EQ(k->raw, p.raw) << what;
        }
    }
}

const msg::Orders& orders_of(const AtmosphereFrame& f) {
    static const msg::Orders none;
    if (f.messages.size() != 1 || !std::holds_alternative<msg::Orders>(f.messages[0])) return none;
    return std::get<msg::Orders>(f.messages[0]);
}

// What a reader keeps when it takes in orders by key, the later one replacing the earlier, keys
// in first-seen order.
struct KeyedList {
    std::vector<std::string> keys;
    std::map<std::string, Order> by_key;
    void take(const Order& o) {
        const auto& k = order_key(o);
        if (!k || k->empty()) return;
        if (!by_key.contains(*k)) keys.push_back(*k);
        by_key[*k] = o;
    }
    bool operator==(const KeyedList&) const = default;
};

// A random order of the platform's: any of a few dozen ids (so that lists share and repeat
// them), with or without a chain id, version, account and the fields the fill-ins take from.
json random_order(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    json o = json::object();
    const int id = pick(40);
    if (pick(8) == 0) {
        // no id at all, or an empty one: kept in the list, never keyed
        if (pick(2)) o["orderId"] = "";
    } else {
        o["orderId"] = pick(2) ? json(1000 + id) : json(fmt::format("o{}", id));
    }
    if (id % 3 == 0) o["orderChainId"] = 5000 + id;
    if (pick(4)) o["version"] = pick(5);
    o["status"] = std::vector<std::string>{"WORKING", "FILLED", "CANCELED"}[static_cast<size_t>(pick(3))];
    if (pick(2)) o["instrument"] = "AAPL";
    else o["instruments"] = json{{"MSFT", 1}, {"AAPL", 2}};
    if (pick(3)) o["quantity"] = pick(3) - 1;
    if (pick(2)) o["account"] = "OWN";
    if (pick(2)) o["createdTime"] = 1765809000000 + pick(1000);
    if (pick(2)) o["modifiedTime"] = 1765809000000 + pick(1000);
    if (pick(3) == 0) o["legs"] = json::array({{{"instrument", "AAPL"}, {"price", 1.5 + pick(3)}}});
    if (pick(4) == 0) o["timeInForce"] = "DAY";
    return o;
}

// The same order written as another text: blanks between its tokens.
std::string text_of(const json& o, std::mt19937& rng) { return rng() % 5 == 0 ? o.dump(1) : o.dump(); }

TEST(KnownOrders, RandomListsReadAsDecodingEveryOrderAndTheChangesSayWhatMoved) {
    std::mt19937 rng(20261215);
    KnownOrders known;
    std::map<std::string, std::vector<json>> last;  // per account
    std::map<std::string, Revision> last_number;
    std::map<std::string, KeyedList> taken_changes, taken_all;
    // Lists a slow reader still holds, with what they read as when they came: a list is only ever
    // filled again once nobody holds it.
    std::deque<std::pair<OrderList, std::vector<Order>>> held;
    for (int round = 0; round < 400; ++round) {
        const std::string account = rng() % 4 == 0 ? R"("ACC2")" : R"("ACC1")";
        std::vector<json> list = last[account];
        // Changes, removals, reorders, duplicates of one id, new orders; or the list again as it was.
        const int edits = static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 6) {
                case 0: list.push_back(random_order(rng)); break;
                case 1:
                    if (!list.empty()) list.erase(list.begin() + static_cast<long>(rng() % list.size()));
                    break;
                case 2:
                    if (!list.empty()) list[rng() % list.size()]["status"] = fmt::format("S{}", rng() % 4);
                    break;
                case 3:
                    if (list.size() > 1) std::swap(list[rng() % list.size()], list[rng() % list.size()]);
                    break;
                case 4:
                    if (!list.empty()) {
                        const json twice = list[rng() % list.size()];  // one id twice in the list
                        list.insert(list.begin() + static_cast<long>(rng() % list.size()), twice);
                    }
                    break;
                case 5:
                    if (!list.empty()) std::shuffle(list.begin(), list.end(), rng);
                    break;
            }
        }
        if (round % 50 == 0) list.clear();
        std::vector<std::string> texts;
        for (const json& o : list) texts.push_back(text_of(o, rng));
        const std::string frame = "|" + envelope(account, texts, rng() % 5 == 0) + "|";
        const std::string what = fmt::format("round {}: {}", round, frame.substr(0, 300));

        const AtmosphereFrame with_memory = parse_atmosphere_frame(frame, &known);
        const AtmosphereFrame plain = parse_atmosphere_frame(frame);
        expect_same_reading(with_memory, plain, what);
        const msg::Orders& got = orders_of(with_memory);
        ASSERT_TRUE(got.change) << what;
        if (rng() % 2) held.emplace_back(got.orders, orders_of(plain).orders.vec());
        while (held.size() > rng() % 5) {
            EXPECT_EQ(held.front().first, held.front().second) << what << ": a list held by a reader changed";
            held.pop_front();
        }
        const OrdersChange& c = *got.change;
        EXPECT_EQ(c.after, last_number[account]) << what;
        EXPECT_NE(c.list, c.after);
        last_number[account] = c.list;

        // Taking in the named orders alone leaves what taking in all of them leaves.
        KeyedList& changes = taken_changes[got.account_id];
        KeyedList& all = taken_all[got.account_id];
        if (c.after == Revision()) changes = all;  // a reader with no list before takes in every order
        std::set<size_t> named(c.added.begin(), c.added.end());
        named.insert(c.changed.begin(), c.changed.end());
        EXPECT_EQ(named.size(), c.added.size() + c.changed.size()) << what;
        EXPECT_TRUE(std::is_sorted(c.added.begin(), c.added.end()));
        EXPECT_TRUE(std::is_sorted(c.changed.begin(), c.changed.end()));
        for (size_t i : named) {
            const auto& k = order_key(got.orders.at(i));
            EXPECT_TRUE(k && !k->empty()) << what << ": an order without a key is never named";
            changes.take(got.orders.at(i));
        }
        for (const Order& o : got.orders) all.take(o);
        ASSERT_EQ(changes, all) << what;

        // Added: a key the list before lacked; gone: a key this list lacks.
        std::set<std::string> before_keys, now_keys;
        for (const json& o : last[account]) {
            auto p = parse_atmosphere_frame(envelope(account, {o.dump()}));
            const auto& k = order_key(orders_of(p).orders.at(0));
            if (k && !k->empty()) before_keys.insert(*k);
        }
        for (const Order& o : got.orders)
            if (const auto& k = order_key(o); k && !k->empty()) now_keys.insert(*k);
        for (size_t i : c.added) EXPECT_FALSE(before_keys.contains(*order_key(got.orders[i]))) << what;
        std::set<std::string> gone(c.gone.begin(), c.gone.end());
        std::set<std::string> want_gone;
        for (const auto& k : before_keys)
            if (!now_keys.contains(k)) want_gone.insert(k);
        EXPECT_EQ(gone, want_gone) << what;
        EXPECT_EQ(gone.size(), c.gone.size()) << what;
        last[account] = list;
    }
    for (const auto& [list, as_it_came] : held) EXPECT_EQ(list, as_it_came);
    EXPECT_EQ(known.accounts(), 2u);
}

TEST(KnownOrders, AListSentAgainWithOneChangeNamesThatOrderAlone) {
    std::vector<std::string> orders;
    for (int i = 0; i < 50; ++i)
        orders.push_back(
            fmt::format(R"({{"orderId":{},"version":1,"status":"WORKING","createdTime":{}}})", i, 1765809000000 + i));
    KnownOrders known;
    const auto first = parse_atmosphere_frame(envelope(R"("A")", orders), &known);
    ASSERT_TRUE(orders_of(first).change);
    EXPECT_EQ(orders_of(first).change->after, Revision());
    EXPECT_EQ(orders_of(first).change->added.size(), 50u);

    orders[20] = R"({"orderId":20,"version":2,"status":"FILLED","createdTime":1765809000020})";
    orders.erase(orders.begin() + 7);
    const auto second = parse_atmosphere_frame(envelope(R"("A")", orders), &known);
    const OrdersChange& c = *orders_of(second).change;
    EXPECT_EQ(c.after, orders_of(first).change->list);
    EXPECT_TRUE(c.added.empty());
    EXPECT_EQ(c.changed, std::vector<size_t>{19});
    EXPECT_EQ(c.gone, std::vector<std::string>{"7"});
    EXPECT_EQ(orders_of(second).orders[19].status, "FILLED");
    EXPECT_EQ(orders_of(second).orders[19].issue_time, "2025-12-15T14:30:00Z");  // filled in as decoded

    // The same list again: nothing to look at.
    const auto third = parse_atmosphere_frame(envelope(R"("A")", orders), &known);
    const OrdersChange& again = *orders_of(third).change;
    EXPECT_TRUE(again.added.empty() && again.changed.empty() && again.gone.empty());
    EXPECT_EQ(orders_of(third).orders, orders_of(second).orders);
}

// Sent again hundreds of times with one order changed each time (its text longer or shorter), a
// list's old texts pile up until they are written afresh: across that, every list still reads as
// decoding every order, and each change names the one order that changed.
TEST(KnownOrders, AListSentAgainAndAgainReadsTheSameAcrossItsTextsWrittenAfresh) {
    auto order = [](int id, int version) {
        return fmt::format(R"({{"orderId":{},"version":{},"status":"{}","note":"{}","createdTime":{}}})", id, version,
                           version % 2 ? "WORKING" : "FILLED", std::string(600 + version % 7 * 40, 'n'),
                           1765809000000 + id);
    };
    std::vector<std::string> orders;
    std::vector<int> versions(50, 1);
    for (int i = 0; i < 50; ++i) orders.push_back(order(i, 1));
    KnownOrders known;
    (void)parse_atmosphere_frame(envelope(R"("A")", orders), &known);
    for (int round = 0; round < 300; ++round) {
        const size_t k = static_cast<size_t>(round * 7 % 50);
        orders[k] = order(static_cast<int>(k), ++versions[k]);
        const std::string frame = envelope(R"("A")", orders);
        const auto with_memory = parse_atmosphere_frame(frame, &known);
        const std::string what = fmt::format("round {}", round);
        expect_same_reading(with_memory, parse_atmosphere_frame(frame), what);
        ASSERT_TRUE(orders_of(with_memory).change) << what;
        EXPECT_EQ(orders_of(with_memory).change->changed, std::vector<size_t>{k}) << what;
        EXPECT_TRUE(orders_of(with_memory).change->added.empty() && orders_of(with_memory).change->gone.empty())
            << what;
    }
}

// A long list of distinct orders sent again after one kind of edit: what is read equals decoding
// every order, and the change names exactly the orders the edit touched, however far the edit
// moved the others from where they were.
TEST(KnownOrders, LongListsSentAgainNameWhatEachEditTouched) {
    auto order = [](int id, const char* status) {
        return fmt::format(R"({{"orderId":{},"version":1,"status":"{}","createdTime":{}}})", id, status,
                           1765809000000 + id);
    };
    std::vector<std::string> base;
    for (int i = 0; i < 100; ++i) base.push_back(order(i, "WORKING"));
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> edit;
        std::vector<size_t> added, changed;
        std::vector<std::string> gone;
    };
    const std::vector<Case> cases = {
        {"one changed", [&](auto& l) { l[40] = order(40, "FILLED"); }, {}, {40}, {}},
        {"the last changed", [&](auto& l) { l[99] = order(99, "FILLED"); }, {}, {99}, {}},
        {"two changed side by side",
         [&](auto& l) { l[40] = order(40, "FILLED"), l[41] = order(41, "FILLED"); },
         {},
         {40, 41},
         {}},
        {"one new at the front", [&](auto& l) { l.insert(l.begin(), order(500, "WORKING")); }, {0}, {}, {}},
        {"one new in the middle", [&](auto& l) { l.insert(l.begin() + 50, order(500, "WORKING")); }, {50}, {}, {}},
        {"three gone in a row", [&](auto& l) { l.erase(l.begin() + 10, l.begin() + 13); }, {}, {}, {"10", "11", "12"}},
        {"the list reversed", [&](auto& l) { std::reverse(l.begin(), l.end()); }, {}, {}, {}},
        {"reversed with one changed",
         [&](auto& l) {
             l[60] = order(60, "FILLED");
             std::reverse(l.begin(), l.end());
         },
         {},
         {39},
         {}},
        {"an order's id changed", [&](auto& l) { l[30] = order(777, "WORKING"); }, {30}, {}, {"30"}},
        {"one id twice", [&](auto& l) { l.push_back(l[5]); }, {}, {5, 100}, {}},
    };
    for (const Case& c : cases) {
        KnownOrders known;
        (void)parse_atmosphere_frame(envelope(R"("A")", base), &known);
        std::vector<std::string> list = base;
        c.edit(list);
        const std::string frame = envelope(R"("A")", list);
        const auto with_memory = parse_atmosphere_frame(frame, &known);
        expect_same_reading(with_memory, parse_atmosphere_frame(frame), c.what);
        ASSERT_TRUE(orders_of(with_memory).change) << c.what;
        const OrdersChange& got = *orders_of(with_memory).change;
        EXPECT_EQ(got.added, c.added) << c.what;
        EXPECT_EQ(got.changed, c.changed) << c.what;
        EXPECT_EQ(got.gone, c.gone) << c.what;
        // And once more as it now is: only a key held twice is still named.
        const auto again = parse_atmosphere_frame(frame, &known);
        expect_same_reading(again, parse_atmosphere_frame(frame), c.what);
        const OrdersChange& same = *orders_of(again).change;
        EXPECT_TRUE(same.added.empty() && same.gone.empty()) << c.what;
        EXPECT_EQ(same.changed, std::string(c.what) == "one id twice" ? c.changed : std::vector<size_t>{}) << c.what;
    }
}

// Envelopes the quick reading leaves to the usual decoder: the message is the usual one, and the
// next list of that account is compared with none (or with the one before, when the usual
// decoder gave no list).
TEST(KnownOrders, EnvelopesLeftToTheUsualDecoderReadTheSame) {
    const std::string good = R"({"orderId":1,"version":1,"status":"WORKING"})";
    std::string deep = good;
    for (int i = 0; i < 130; ++i) deep = R"({"orderId":2,"x":)" + deep + "}";
    // Inside the envelope the order is the third level; 128 levels in all are allowed.
    auto nested = [](int arrays) {
        std::string v = "1";
        for (int i = 0; i < arrays; ++i) v = "[" + v + "]";
        return R"({"orderId":3,"x":)" + v + "}";
    };
    // What the account's list before is for the next list: still the one compared with, no list
    // (the usual decoder gave a list the memory did not read), or this frame's list.
    enum class Next { Kept, Forgotten, Replaced };
    const struct Case {
        const char* what;
        std::string frame;
        Next next;
    } cases[] = {
        {"an order that does not decode", envelope(R"("A")", {good, R"({"orderId":2,"version":"3"})"}), Next::Kept},
        {"a body that is no array", R"({"type":"ORDERS","accountId":"A","body":{}})", Next::Kept},
        {"an element that is no object", envelope(R"("A")", {good, "1"}), Next::Kept},
        {"the array form", R"(["ORDERS","A",[)" + good + "]]", Next::Forgotten},
        {"a name written with an escape", R"({"type":"ORDERS","accountId":"A","b\u006fdy":[)" + good + "]}",
         Next::Forgotten},
        {"the type twice", R"({"type":"ORDERS","type":"ORDERS","accountId":"A","body":[]})", Next::Kept},
        {"the body twice", R"({"type":"ORDERS","accountId":"A","body":[],"body":[]})", Next::Kept},
        {"a member that is no JSON", R"({"type":"ORDERS","accountId":"A","x":tru,"body":[]})", Next::Kept},
        {"a trailing comma", R"({"type":"ORDERS","accountId":"A","body":[)" + good + ",]}", Next::Kept},
        {"an order nested far too deep", envelope(R"("A")", {deep}), Next::Kept},
        {"an order one level too deep", envelope(R"("A")", {nested(126)}), Next::Kept},
        {"an order nested as deep as allowed", envelope(R"("A")", {nested(125)}), Next::Replaced},
        {"a byte-order mark", "\xEF\xBB\xBF" + envelope(R"("A")", {good}), Next::Kept},
        {"a NUL in a string", envelope(R"("A")", {std::string(R"({"orderId":"a)") + '\0' + R"("})"}), Next::Kept},
        {"no body", R"({"type":"ORDERS","accountId":"A"})", Next::Kept},
        {"another type", R"({"type":"POSITIONS","accountId":"A","body":[]})", Next::Kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KnownOrders known;
        const auto first = parse_atmosphere_frame(envelope(R"("A")", {good}), &known);
        const auto read = parse_atmosphere_frame(c.frame, &known);
        expect_same_reading(read, parse_atmosphere_frame(c.frame), c.what);
        const auto next = parse_atmosphere_frame(envelope(R"("A")", {good}), &known);
        ASSERT_TRUE(orders_of(next).change);
        const Revision want = c.next == Next::Kept        ? orders_of(first).change->list
                              : c.next == Next::Forgotten ? Revision()
                                                          : orders_of(read).change->list;
        EXPECT_EQ(orders_of(next).change->after, want);
    }
}

TEST(KnownOrders, EnvelopesReadQuicklyAsTheUsualDecoderReadsThem) {
    const std::string order = R"({"orderId":1,"status":"WORKING","quantity":-5,"instruments":{"MSFT":1,"AAPL":1}})";
    const std::string frames[] = {
        envelope("12345", {order}),
        envelope("null", {order}),
        envelope(R"({"a":1})", {order}),
        R"({"body":[)" + order + R"(],"accountId":"A","type":"ORDERS"})",
        R"( { "type" : "ORDERS" , "extra" : {"k":[1,2,"]"]} , "accountId":"A", "body" : [ )" + order + " ] } ",
        R"({"type":"ORDERS","body":[)" + order + "]}",
        R"({"type":"ORDERS","accountId":"A","body":[]})",
        "23|" + envelope(R"("A")", {order}) + "12|" + R"({"type":"QUOTE","body":[]})",
        envelope(R"("A")", {R"({"orderId":1,"status":"a|b"})"}),
    };
    for (const std::string& f : frames) {
        KnownOrders known;
        const auto quick = parse_atmosphere_frame(f, &known);
        expect_same_reading(quick, parse_atmosphere_frame(f), f);
        ASSERT_FALSE(quick.messages.empty()) << f;
        const auto* o = std::get_if<msg::Orders>(&quick.messages[0]);
        ASSERT_NE(o, nullptr) << f;
        EXPECT_TRUE(o->change) << f;  // read by the memory, not left to the usual decoder
    }
}

// A message's list goes to the account state and the order log's thread; the last of them to let
// go of it hands it back, on its own thread, and a later list is written into it. The reads of the
// thread that let go come before those writes by the hand-back alone: the flag between the
// threads here is relaxed and orders nothing, so a build with ThreadSanitizer reports a list
// filled again without that order.
TEST(KnownOrders, AListLetGoOfOnAnotherThreadIsFilledAgainAfterItsReads) {
    std::vector<std::string> orders;
    for (int i = 0; i < 20; ++i) orders.push_back(fmt::format(R"({{"orderId":{},"status":"WORKING"}})", i));
    KnownOrders known;
    for (int round = 0; round < 20; ++round) {
        const std::string frame = envelope(R"("A")", orders);
        AtmosphereFrame got = parse_atmosphere_frame(frame, &known);
        ASSERT_EQ(orders_of(got).orders.size(), orders.size());
        expect_same_reading(got, parse_atmosphere_frame(frame), fmt::format("round {}", round));
        OrderList list = std::move(std::get<msg::Orders>(got.messages[0]).orders);
        const std::vector<Order>* where = &list.vec();
        std::atomic<bool> let_go{false};
        std::string seen;
        std::thread reader([&, list = std::move(list)]() mutable {
            for (const Order& o : list) seen += o.status.value_or("-")[0];
            list = OrderList();
            let_go.store(true, std::memory_order_relaxed);
        });
        while (!let_go.load(std::memory_order_relaxed)) std::this_thread::yield();
        orders[static_cast<size_t>(round)] = fmt::format(R"({{"orderId":{},"status":"FILLED"}})", round);
        const std::string next = envelope(R"("A")", orders);
        AtmosphereFrame again = parse_atmosphere_frame(next, &known);
        expect_same_reading(again, parse_atmosphere_frame(next), fmt::format("round {} again", round));
        EXPECT_EQ(&orders_of(again).orders.vec(), where) << "the list handed back is filled again";
        reader.join();
        EXPECT_EQ(seen,
                  std::string(static_cast<size_t>(round), 'F') + std::string(20 - static_cast<size_t>(round), 'W'));
    }
}

TEST(KnownOrders, KeepsTheListsOfAFewAccountsOnly) {
    KnownOrders known;
    for (size_t i = 0; i < KnownOrders::kMaxAccounts + 5; ++i)
        (void)parse_atmosphere_frame(envelope(fmt::format(R"("A{}")", i), {R"({"orderId":1})"}), &known);
    EXPECT_EQ(known.accounts(), KnownOrders::kMaxAccounts);
    // The account used last is among those kept.
    const auto again = parse_atmosphere_frame(
        envelope(fmt::format(R"("A{}")", KnownOrders::kMaxAccounts + 4), {R"({"orderId":1})"}), &known);
    EXPECT_NE(orders_of(again).change->after, Revision());
}

}  // namespace
}  // namespace kelvix::dxtrade
