/*
 * Drives connect against a scripted fake TWS server on loopback and checks the session it builds,
 * the error texts it returns and the requests it sent. Each test starts a FakeTws from a script,
 * points a Config at it with config_for, captures stderr, and disconnects the handle of every
 * session that succeeds so its stream threads stop. Failure cases use a port found by closed_port,
 * or scripts that close, reset or answer with errors at chosen points. The client-id offset is
 * shared by the whole process, so tests read the id from what the fake received or from the error
 * text instead of assuming a value.
 */
#include "core/ibkr/connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ibkr/handle.h"
#include "tests/fake_tws/ibkr_session.h"

namespace kelvix::ibkr {
namespace {

using kelvix::testing::FakeTws;
using namespace testing;

// A loopback port that nothing listens on.
int closed_port() {
    // Binding to port 0 lets the system pick a free loopback port; getsockname reads it back and
    // closing the socket leaves a port that refuses connections, unless another process takes it
    // in between.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Parses the number that starts at character five of the last "71" message the fake received,
// which the tests compare with the client_id that connect logged; -1 when no such message arrived.
int client_id_sent(const FakeTws& fake) {
    auto starts = fake.received_of("71");
    if (starts.empty()) return -1;
    return std::stoi(starts.back().substr(5));
}

TEST(IbkrConnect, BuildsTheSnapshotFromTheFetches) {
    FakeTws fake(session_script());
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    auto s = connect(config_for(fake));
    ASSERT_TRUE(s) << s.error().to_string();
    int id = client_id_sent(fake);
    // (Searched, not compared whole: stream threads of an earlier test in this process may
    // still be writing their exit lines.)
    EXPECT_NE(err.text().find(fmt::format("[ibkr] connecting to {} with client_id={}\n"
                                          "[ibkr] connected successfully (server_version=176)\n",
                                          fake.address(), id)),
              std::string::npos)
        << err.text();
    // DU111 is the first account listed, which connect keeps when no configured id matches
    // exactly.
    const AppState& st = s->snapshot;
    ASSERT_EQ(st.accounts.size(), 2u);
    EXPECT_EQ(st.accounts[1].id, "DU222");
    ASSERT_TRUE(st.current_account);
    EXPECT_EQ(st.current_account->id, "DU111");
    EXPECT_EQ(st.current_account->paper_money, true);

    // Only the chosen account's rows, zero sizes dropped; cost is |size| x average cost.
    ASSERT_EQ(st.positions.size(), 2u);
    EXPECT_EQ(st.positions[0].uid, "DU111-265598");
    EXPECT_EQ(st.positions[0].position_key, (PositionKey{"265598", "AAPL"}));
    EXPECT_EQ(st.positions[0].quantity, 100);
    // Worked number: cost is 100 x 10.5 = 1050, while cost_basis keeps the average cost of 10.5
    // itself.
    EXPECT_EQ(st.positions[0].cost, 1050);
    EXPECT_EQ(st.positions[0].cost_basis, 10.5);
    // A short position keeps its negative quantity but its cost uses the absolute size, so -100 at
    // 10.5 also gives 1050.
    EXPECT_EQ(st.positions[1].quantity, -100);
    EXPECT_EQ(st.positions[1].cost, 1050);

    // The status that came before its open order fills the figures.
    ASSERT_EQ(st.orders.size(), 1u);
    EXPECT_EQ(st.orders[0].order_id, "8");
    EXPECT_EQ(st.orders[0].status, "WORKING");
    EXPECT_EQ(st.orders[0].limit_price, 189.25);
    // These figures come from the status record that arrived before the open order: read_listing
    // stores each status by order id and passes the stored one to order_from_ibkr.
    EXPECT_EQ(st.orders[0].filled_quantity, 2);
    EXPECT_EQ(st.orders[0].average_price, 189.0);
    EXPECT_EQ(st.orders[0].tif, "GTC");

    // Last row of a tag wins; other accounts, blanks around numbers and the unset sentinel drop.
    ASSERT_TRUE(st.metrics);
    EXPECT_EQ(st.metrics->net_liquidation, 100500.5);
    EXPECT_EQ(st.metrics->available_funds, 25000);
    EXPECT_FALSE(st.metrics->stock_buying_power);
    EXPECT_FALSE(st.metrics->open_pl);
    EXPECT_FALSE(st.metrics->settled_funds);

    // The fake records requests on its own side, so the test waits for them rather than reading
    // the log at once.
    ASSERT_TRUE(fake.wait_for("92"));
    auto pnl = fake.received_of("92");
    // What follows the first '|' after the header must be the chosen account and then the empty
    // model code that connect passes.
    EXPECT_EQ(pnl[0].substr(pnl[0].find('|', 3)), "|DU111||");
    EXPECT_EQ(fake.received_of("62")[0].substr(0, 5), "62|1|");
    EXPECT_TRUE(fake.wait_for("63"));  // the summary was cancelled after its end
    EXPECT_TRUE(fake.wait_for("64"));  // so were the positions
    // managed_accounts retries only after a reset, so a first answer that succeeds means one
    // request.
    EXPECT_EQ(fake.received_of("17").size(), 1u);
    s->handle->disconnect();
}

TEST(IbkrConnect, AccountChoiceIsExact) {
    FakeTws fake(session_script());
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    struct Case {
        std::optional<std::string> configured;
        std::string chosen;
    };
    // Matching is exact and case-sensitive: "du222" and the unknown "DU999" both fall back to the
    // first listed account, DU111.
    for (const Case& c : {Case{"DU222", "DU222"}, Case{"du222", "DU111"}, Case{"DU999", "DU111"}}) {
        auto s = connect(config_for(fake, c.configured));
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(s->snapshot.current_account->id, c.chosen);
        s->handle->disconnect();
    }
}

TEST(IbkrConnect, EveryConnectTakesTheNextClientId) {
    FakeTws fake(session_script());
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    Config refused;
    refused.broker.gateway_address = "127.0.0.1:" + std::to_string(closed_port());
    refused.broker.client_id = 7;
    // The failed connect still takes an offset, because fetch_add runs before the connection is
    // tried.
    auto first = connect(refused);
    ASSERT_FALSE(first);
    // "(client_id=N)" of the failed connect
    std::string text = first.error().text();
    // The id is read from the error text; if the offset was 3 here, n is 7 + 3 = 10 and the next
    // two connects send 11 and 12.
    int n = std::stoi(text.substr(text.find("client_id=") + 10));
    Config ok = config_for(fake);
    ok.broker.client_id = 7;
    for (int k = 1; k <= 2; ++k) {
        auto s = connect(ok);
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(client_id_sent(fake), n + k);
        s->handle->disconnect();
    }
    EXPECT_NE(err.text().find(fmt::format("with client_id={}\n", n + 2)), std::string::npos);
}

TEST(IbkrConnect, DefaultAddressAndClientId) {
    StderrCapture err;
    Config c;  // no gateway_address, no client_id: 127.0.0.1:4002 and 2001 plus the offset
    auto r = connect(c);
    // A real gateway on the default address makes the failure path untestable, so the session is
    // closed and the test skipped.
    if (r) {
        r->handle->disconnect();
        GTEST_SKIP() << "something listens on 127.0.0.1:4002";
    }
    EXPECT_NE(err.text().find("[ibkr] connecting to 127.0.0.1:4002 with client_id="), std::string::npos);
    EXPECT_NE(r.error().text().find("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id="),
              std::string::npos);
}

TEST(IbkrConnect, ConnectFailuresCarryTheirHints) {
    const std::string rejected_hint =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.";
    const std::string refused_hint = " — is TWS/Gateway running and accepting API connections?";
    struct Case {
        const char* name;
        std::string script;  // empty: a port nothing listens on
        std::string reason_part;
        std::string hint;
    };
    // Each case's hint follows from connect_hint: "Connection refused" gets the refused hint,
    // "fill whole buffer" and "connection reset" the rejected hint, and a text matching neither
    // gets none.
    Case cases[] = {
        {"refused", "", "Connection refused (os error 111)", refused_hint},
        {"closed at handshake", R"({"handshake": "close", "lifetime": 30})", "failed to fill whole buffer",
         rejected_hint},
        {"client id in use",
         R"({"on_start": ["4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique client id.||", {"close": true}], "lifetime": 30})",
         "connection reset by TWS: [326] Unable to connect", rejected_hint},
        {"old server", R"({"server_version": 99, "lifetime": 30})", "unsupported server version 99", ""},
        {"refused before the version",
         R"({"pre_version": ["4|2|-1|503|The TWS is out of date and must be upgraded.|", {"close": true}], "lifetime": 30})",
         "): TWS refused the connection: [503] The TWS is out of date and must be upgraded.", ""},
    };
    StderrCapture err;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeTws> fake;
        Config cfg;
        if (c.script.empty()) {
            cfg.broker.gateway_address = "127.0.0.1:" + std::to_string(closed_port());
        } else {
            fake = std::make_unique<FakeTws>(c.script);
            ASSERT_TRUE(fake->ok());
            cfg = config_for(*fake);
        }
        auto r = connect(cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::ConfigError);
        const std::string& t = r.error().text();
        std::string head =
            fmt::format("Failed to connect to TWS/Gateway at {} (client_id=", *cfg.broker.gateway_address);
        EXPECT_EQ(t.rfind(head, 0), 0u) << t;
        EXPECT_NE(t.find("): "), std::string::npos) << t;
        EXPECT_NE(t.find(c.reason_part), std::string::npos) << t;
        // Without a hint the text must end with the reason and hold no " — "; with one it must end
        // with that hint.
        EXPECT_TRUE(c.hint.empty() ? t.find(" — ") == std::string::npos && t.ends_with(c.reason_part)
                                   : t.ends_with(c.hint))
            << t;
    }
}

// The fake sends an account list but never the next valid id, so the client's own connect gives up
// with a timeout after the bound it waits.
TEST(IbkrConnect, AGatewayThatNeverSendsNextValidIdFailsAfterTheTimeOut) {
    FakeTws fake(R"({"on_start": ["15|1|DU111,|"], "lifetime": 30})");
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    auto r = connect(config_for(fake));
    ASSERT_FALSE(r);
    // The reason follows the client_id parenthesis directly and carries no hint, since
    // connect_hint matches none of its words.
    EXPECT_TRUE(r.error().text().ends_with("): timed out waiting for nextValidId")) << r.error().text();
}

TEST(IbkrConnect, ManagedAccountFailures) {
    struct Case {
        const char* name;
        std::string reply;
        std::string text_part;
    };
    // A reset that recurs makes managed_accounts give up after its fourth attempt; a stream that
    // closes counts as no accounts, ending in the same error as a list of only commas, which
    // parses to an empty list.
    Case cases[] = {
        {"reset", R"({"reset": true})", "Failed to get managed accounts: connection reset: "},
        {"only commas", R"("15|1|,,,|")", "No managed accounts returned by TWS"},
        {"closed without answer", R"({"close": true})", "No managed accounts returned by TWS"},
    };
    StderrCapture err;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws fake(session_script(R"({"when": "17", "reply": [)" + c.reply + "]}"));
        ASSERT_TRUE(fake.ok());
        auto r = connect(config_for(fake));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::ConfigError);
        EXPECT_EQ(r.error().text().rfind(c.text_part, 0), 0u) << r.error().text();
    }
}

TEST(IbkrConnect, LiveAccountGuard) {
    // The fake lists only U123, which the guard refuses because the config does not allow live
    // accounts.
    FakeTws fake(session_script("", "U123,"));
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    auto guarded = connect(config_for(fake));
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind(), Error::Kind::LiveAccountGuard);
    EXPECT_EQ(guarded.error().text(), "U123");
    EXPECT_EQ(guarded.error().paper_money(), false);
    EXPECT_NE(guarded.error().to_string().find("(paperMoney=Some(false))"), std::string::npos);
    EXPECT_TRUE(fake.received_of("61").empty());  // refused before any fetch

    // The same account passes once allow_live is set, and the snapshot still records it as not
    // paper money.
    Config live = config_for(fake);
    live.account.allow_live = true;
    auto allowed = connect(live);
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_EQ(allowed->snapshot.current_account->paper_money, false);
    allowed->handle->disconnect();
}

TEST(IbkrConnect, AServerWithoutPnlRefusesTheSession) {
    // The third argument makes the fake report server version 126; every step up to the P&L
    // request succeeds, and its refusal ends the connect with that prefix.
    FakeTws fake(session_script("", "DU111,", 126));
    ASSERT_TRUE(fake.ok());
    StderrCapture err;
    auto r = connect(config_for(fake));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to start P&L stream: server version 126 does not support P&L requests");
}

}  // namespace
}  // namespace kelvix::ibkr
