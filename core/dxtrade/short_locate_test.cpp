/*
 * Checks the short-locate conversions through the frame parser, so each case covers both the JSON
 * field names and the mapping rules. A helper wraps a body in a typed frame and returns the
 * requests it yields. The tests cover order list elements, both status tables and update bodies.
 * Creation times taken from the clock are checked against a time window rather than a fixed value.
 */
#include "core/dxtrade/short_locate.h"

#include <gtest/gtest.h>

#include "core/dxtrade/frame.h"

namespace kelvix::dxtrade {
namespace {

// Yields no requests when the frame does not parse to exactly one message, or when that message is
// of another type, so a size assertion catches both.
std::vector<ShortLocateRequest> locates(const std::string& type, const std::string& body) {
    auto f = parse_atmosphere_frame(R"({"type":")" + type + R"(","body":)" + body + "}");
    if (f.messages.size() != 1) return {};
    if (auto* o = std::get_if<msg::ShortLocateOrders>(&f.messages[0])) return o->requests;
    if (auto* u = std::get_if<msg::ShortLocateUpdate>(&f.messages[0])) return {u->request};
    return {};
}

// Creation times taken from the clock: within the test's second or the next.
bool is_now(const std::string& t, const std::string& before) { return t >= before && t <= now_time_text(); }

TEST(ShortLocate, OrderElements) {
    std::string before = now_time_text();
    auto r = locates("SHORT_LOCATE_ORDER", R"([
        {"orderId":-5,"createdTime":1000},
        {"orderId":42},
        {"orderId":7,"offerQuantity":0,"offerPrice":0.5,"createdTime":-1000,"state":"locate_filled"},
        {"orderId":8,"offerQuantity":100,"offerPrice":0.05,"totalPrice":5.0,"expiresIn":0,"state":"LOCATE_FILLED",
         "symbol":"GME","provider":"P1","requestedQuantity":100},
        {"orderId":9,"offerQuantity":1,"expiresIn":2000,"state":"LOCATE_OFFER_RECEIVED"}
    ])");
    ASSERT_EQ(r.size(), 5u);
    // A negative order id is kept as its decimal text, and createdTime 1000 ms becomes one second
    // past the epoch.
    EXPECT_EQ(r[0].id, "-5");
    EXPECT_EQ(r[0].created_at, "1970-01-01T00:00:01Z");
    // Every field is at its default except the creation time, which is copied from the result and
    // checked against the clock on the next line.
    EXPECT_EQ(r[1], (ShortLocateRequest{"42", "", 0, "", ShortLocateStatus::Pending, std::nullopt, r[1].created_at}));
    EXPECT_TRUE(is_now(r[1].created_at, before)) << r[1].created_at;
    // offerPrice with offerQuantity 0 gives no quote, the lower-case state is Pending, and the
    // negative time falls back to the clock.
    EXPECT_EQ(r[2].quote, std::nullopt);
    EXPECT_EQ(r[2].status, ShortLocateStatus::Pending);
    EXPECT_TRUE(is_now(r[2].created_at, before));
    EXPECT_EQ(r[3].status, ShortLocateStatus::Accepted);
    // expiresIn 0 leaves the expiry empty.
    EXPECT_EQ(r[3].quote, (ShortLocateQuote{100, 0.05, 5.0, ""}));
    EXPECT_EQ(r[3].symbol, "GME");
    EXPECT_EQ(r[3].destination, "P1");
    // expiresIn 2000 ms is two seconds past the epoch.
    EXPECT_EQ(r[4].quote->expires_at, "1970-01-01T00:00:02Z");
    EXPECT_EQ(r[4].status, ShortLocateStatus::Quoted);
    EXPECT_TRUE(locates("SHORT_LOCATE_ORDER", "[]").empty());
}

TEST(ShortLocate, StatusTables) {
    // DECLINED is absent from the order table, so it falls through to Pending.
    const std::pair<const char*, ShortLocateStatus> orders[] = {
        {"PRICE_INQUIRED", ShortLocateStatus::Pending},
        {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
        {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
        {"LOCATE_FILLED", ShortLocateStatus::Accepted},
        {"REJECTED", ShortLocateStatus::Failed},
        {"EXPIRED", ShortLocateStatus::Expired},
        {"", ShortLocateStatus::Pending},
        {"DECLINED", ShortLocateStatus::Pending},
    };
    for (const auto& [s, st] : orders) EXPECT_EQ(locate_order_status(s), st) << s;
    // Lower-case "quoted" ends as Pending, because matching is case-sensitive.
    const std::pair<const char*, ShortLocateStatus> updates[] = {
        {"PENDING", ShortLocateStatus::Pending},
        {"SUBMITTED", ShortLocateStatus::Pending},
        {"PROCESSING", ShortLocateStatus::Pending},
        {"QUOTED", ShortLocateStatus::Quoted},
        {"OFFER", ShortLocateStatus::Quoted},
        {"AVAILABLE", ShortLocateStatus::Quoted},
        {"ACCEPTED", ShortLocateStatus::Accepted},
        {"FILLED", ShortLocateStatus::Accepted},
        {"CONFIRMED", ShortLocateStatus::Accepted},
        {"DECLINED", ShortLocateStatus::Declined},
        {"REJECTED_BY_USER", ShortLocateStatus::Declined},
        {"EXPIRED", ShortLocateStatus::Expired},
        {"TIMEOUT", ShortLocateStatus::Expired},
        {"FAILED", ShortLocateStatus::Failed},
        {"REJECTED", ShortLocateStatus::Failed},
        {"ERROR", ShortLocateStatus::Failed},
        {"quoted", ShortLocateStatus::Pending},
        {"", ShortLocateStatus::Pending},
    };
    for (const auto& [s, st] : updates) EXPECT_EQ(locate_update_status(s), st) << s;
}

TEST(ShortLocate, Updates) {
    std::string before = now_time_text();
    struct Case {
        const char* body;
        std::string id;
        int64_t requested;
        std::optional<ShortLocateQuote> quote;
        std::optional<std::string> created;  // nullopt: the current time
    };
    // Case 4 has neither requestedQuantity nor availableQuantity, so both take quantity 100, with
    // a total of 100 x 0.5 = 50. Case 5 prefers requestedQuantity 7 and ratePerShare 0.5, for a
    // total of 3.5. Case 9 has only totalCost and expiresAt, so it gets no quote. Case 10 takes
    // its expiry from expirationTime 0 and expects an empty creation time for -1500.
    const Case cases[] = {
        {R"({"requestId":"R1"})", "R1", 0, std::nullopt, std::nullopt},
        {R"({"id":"A","requestId":"B"})", "A", 0, std::nullopt, std::nullopt},
        {R"({"id":"","requestId":"B"})", "", 0, std::nullopt, std::nullopt},
        {R"({"id":"Q","quantity":100,"ratePerShare":0.5})", "Q", 100, ShortLocateQuote{100, 0.5, 50.0, ""},
         std::nullopt},
        {R"({"id":"Q","requestedQuantity":7,"quantity":100,"rate":0.25,"ratePerShare":0.5})", "Q", 7,
         ShortLocateQuote{7, 0.5, 3.5, ""}, std::nullopt},
        {R"({"id":"Q","rate":0.25,"availableQuantity":4})", "Q", 0, ShortLocateQuote{4, 0.25, 1.0, ""}, std::nullopt},
        {R"({"id":"Q","availableQuantity":9})", "Q", 0, ShortLocateQuote{9, 0.0, 0.0, ""}, std::nullopt},
        {R"({"id":"Q","availableQuantity":0,"totalCost":3,"expiresAt":"later","expirationTime":0})", "Q", 0,
         ShortLocateQuote{0, 0.0, 3.0, "later"}, std::nullopt},
        {R"({"id":"Q","totalCost":3,"expiresAt":"x"})", "Q", 0, std::nullopt, std::nullopt},
        {R"({"id":"Q","rate":1,"expirationTime":0,"createdTime":-1500})", "Q", 0,
         ShortLocateQuote{0, 1.0, 0.0, "1970-01-01T00:00:00Z"}, ""},
        {R"({"id":"Q","createdTime":0})", "Q", 0, std::nullopt, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto r = locates("SHORT_LOCATE_UPDATE", c.body);
        ASSERT_EQ(r.size(), 1u) << c.body;
        EXPECT_EQ(r[0].id, c.id) << c.body;
        EXPECT_EQ(r[0].requested_quantity, c.requested) << c.body;
        EXPECT_EQ(r[0].quote, c.quote) << c.body;
        // A given creation time is compared exactly; otherwise it must fall within the clock
        // window.
        if (c.created) EXPECT_EQ(r[0].created_at, *c.created) << c.body;
        else EXPECT_TRUE(is_now(r[0].created_at, before)) << c.body;
    }
    // The other update types build the same request from the same body.
    for (const char* t : {"SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"}) {
        auto r =
            locates(t, R"({"id":"Z","status":"REJECTED_BY_USER","symbol":"S","destination":"D","createdTime":5000})");
        ASSERT_EQ(r.size(), 1u) << t;
        EXPECT_EQ(r[0], (ShortLocateRequest{"Z", "S", 0, "D", ShortLocateStatus::Declined, std::nullopt,
                                            "1970-01-01T00:00:05Z"}))
            << t;
    }
    auto d = parse_atmosphere_frame(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["B","A"]}})");
    // Destination codes keep the order they arrived in.
    EXPECT_EQ(std::get<msg::ShortLocateDestinations>(d.messages.at(0)).destinations,
              (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace kelvix::dxtrade
