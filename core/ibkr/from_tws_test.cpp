/*
 * Tests the TWS-to-neutral mappings one function at a time, building open orders with a helper and
 * sometimes pairing them with a status record.
 */
#include "core/ibkr/from_tws.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kelvix::ibkr {
namespace {

// Fixed symbol, quantity, account and a PreSubmitted state; lmt_price stays unset so tests can
// check that an absent price stays absent.
tws::OpenOrder open_order(int32_t id, std::string type, std::string action, std::string tif) {
    tws::OpenOrder o;
    o.order_id = id;
    o.contract.symbol = "AAPL";
    o.action = std::move(action);
    o.total_quantity = 10;
    o.order_type = std::move(type);
    o.tif = std::move(tif);
    o.account = "DU111";
    o.status = "PreSubmitted";
    return o;
}

// Without a status record the open order's PreSubmitted becomes PENDING, and an unknown action and
// time in force fall to SELL and DAY. Fields the mapping never sets stay empty.
TEST(IbkrTypes, OrderWithoutStatusTakesTheOrderState) {
    auto o = order_from_ibkr(open_order(7, "STP LMT", "SSHORT", "OPG"), nullptr);
    EXPECT_EQ(o.order_type, "STOP_LIMIT");
    EXPECT_EQ(o.side, "SELL");
    EXPECT_EQ(o.tif, "DAY");
    EXPECT_EQ(o.time_in_force, "DAY");
    EXPECT_EQ(o.status, "PENDING");
    EXPECT_EQ(o.order_id, "7");
    EXPECT_EQ(o.order_chain_id, "7");
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.account, "DU111");
    EXPECT_EQ(o.quantity, 10);
    EXPECT_FALSE(o.limit_price);
    EXPECT_FALSE(o.filled_quantity);
    EXPECT_FALSE(o.remaining_quantity);
    EXPECT_FALSE(o.average_price);
    EXPECT_FALSE(o.order_code);
    EXPECT_FALSE(o.reject_reason);
}

TEST(IbkrTypes, OrderTypesSidesAndTimesInForce) {
    struct Case {
        std::string type, action, tif, want_type, want_side, want_tif;
    };
    // Each row checks exact-case matching: "lmt" and "TRAIL" pass through, "buy" is a SELL, and
    // "gtc", "FOK", "DTC" and "AUC" all become DAY.
    Case cases[] = {
        {"MKT", "BUY", "GTC", "MARKET", "BUY", "GTC"},   {"LMT", "SELL", "IOC", "LIMIT", "SELL", "IOC"},
        {"STP", "SLONG", "GTD", "STOP", "SELL", "GTD"},  {"lmt", "BUY", "FOK", "lmt", "BUY", "DAY"},
        {"TRAIL", "buy", "DTC", "TRAIL", "SELL", "DAY"}, {"MKT", "BUY", "AUC", "MARKET", "BUY", "DAY"},
        {"MKT", "BUY", "gtc", "MARKET", "BUY", "DAY"},
    };
    for (auto& c : cases) {
        auto o = order_from_ibkr(open_order(1, c.type, c.action, c.tif), nullptr);
        EXPECT_EQ(o.order_type, c.want_type) << c.type;
        EXPECT_EQ(o.side, c.want_side) << c.action;
        EXPECT_EQ(o.tif, c.want_tif) << c.tif;
    }
    // A negative id is formatted with its sign.
    EXPECT_EQ(order_from_ibkr(open_order(-5, "MKT", "BUY", "DAY"), nullptr).order_id, "-5");
}

// The first call shows every status field copied and both prices kept; the second clears the
// status text and zeroes the fill price.
TEST(IbkrTypes, StatusRecordWinsAndZeroPriceIsAbsent) {
    auto oo = open_order(3, "LMT", "BUY", "DAY");
    oo.lmt_price = 189.25;
    tws::OrderStatus st;
    st.status = "Filled";
    st.filled = 10;
    st.remaining = 0;
    st.avg_fill_price = 189.2;
    auto filled = order_from_ibkr(oo, &st);
    EXPECT_EQ(filled.status, "FILLED");
    EXPECT_EQ(filled.filled_quantity, 10);
    EXPECT_EQ(filled.remaining_quantity, 0);
    EXPECT_EQ(filled.average_price, 189.2);
    EXPECT_EQ(filled.limit_price, 189.25);

    st.status = "";
    st.avg_fill_price = 0;
    auto empty = order_from_ibkr(oo, &st);
    EXPECT_EQ(empty.status, "");  // the order state's PreSubmitted is not consulted
    // The filled quantity still comes from the record even when its status text is empty.
    EXPECT_TRUE(empty.filled_quantity);
    EXPECT_FALSE(empty.average_price);
    // NaN is not above zero either, so the average price stays absent.
    st.avg_fill_price = std::nan("");
    EXPECT_FALSE(order_from_ibkr(oo, &st).average_price);
}

// Covers each named TWS state, then the upper-casing fallback for unknown, empty, lower-case and
// non-ASCII input.
TEST(IbkrTypes, StatusVocabulary) {
    std::pair<const char*, const char*> cases[] = {
        {"ApiPending", "PENDING"},
        {"PendingSubmit", "PENDING"},
        {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},
        {"Filled", "FILLED"},
        {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"},
        {"Inactive", "REJECTED"},
        {"PendingCancel", "PENDINGCANCEL"},
        {"", ""},
        {"filled", "FILLED"},
        {"stra\xC3\x9f"
         "e \xC3\xA9t\xC3\xA9",
         "STRASSE \xC3\x89T\xC3\x89"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(normalize_order_status(in), want) << in;
}

TEST(IbkrTypes, AccountsArePaperByTheirPrefix) {
    auto paper = account_from_ibkr("DU1234567");
    EXPECT_EQ(paper.id, "DU1234567");
    EXPECT_EQ(paper.account_code, "DU1234567");
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_EQ(paper.paper_money, true);
    EXPECT_FALSE(paper.cash_type);
    EXPECT_FALSE(paper.trade_asset_types);
    // A lower-case prefix, another prefix, a lone "D" and an empty id are all live accounts, and
    // every account reads as USD.
    for (const char* live : {"du1234567", "U1234567", "D", ""}) {
        auto a = account_from_ibkr(live);
        EXPECT_EQ(a.paper_money, false) << live;
        EXPECT_EQ(a.currency, "USD");
    }
}

TEST(IbkrTypes, SecurityTypeNames) {
    EXPECT_EQ(security_type_name("STK"), "Stock");
    EXPECT_EQ(security_type_name("FOP"), "FuturesOption");
    EXPECT_EQ(security_type_name("CASH"), "ForexPair");
    EXPECT_EQ(security_type_name("FUND"), "MutualFund");
    // An unnamed code is wrapped, quoted, in Other(...).
    EXPECT_EQ(security_type_name("XYZ"), "Other(\"XYZ\")");
    EXPECT_EQ(exchange_text("SMART"), "Exchange(\"SMART\")");
}

}  // namespace
}  // namespace kelvix::ibkr
