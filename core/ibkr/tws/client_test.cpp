/*
 * Drives Client against a scripted FakeTws server. Each test builds a script of frames the fake
 * sends at start and rules that reply when a request arrives, connects a Client, then checks what
 * the Client's subscriptions deliver and which frames the fake received. Some tests splice long
 * frames into a script with string replace before starting the fake. The helpers must_connect and
 * next_of keep each test to one connect call and a bounded wait per expected message, so a missing
 * answer fails within seconds instead of hanging.
 */
#include "core/ibkr/tws/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fake_tws/fake_tws.h"

namespace kelvix::tws {
namespace {

using kelvix::testing::basic_script;
using kelvix::testing::FakeTws;
using namespace std::chrono_literals;

// Connects with a 5 s limit. On failure it records a non-fatal test failure carrying the error
// text and returns null, so callers still need ASSERT_TRUE on the result to stop the test.
std::shared_ptr<Client> must_connect(const FakeTws& fake, int32_t client_id = 2001) {
    auto c = Client::connect(fake.address(), client_id, ConnectOptions{5s});
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
}

// Returns the next message of type T from s, passing over other Incoming alternatives that arrive
// first, all within one overall deadline rather than a fresh timeout per message. Timeout, Ended
// or an elapsed deadline give nullopt.
template <class T>
std::optional<T> next_of(Subscription& s, std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Incoming m;
        // The time left is recomputed on each pass, so skipped messages use up the same budget. A
        // deadline already past gives a zero or negative count and returns before recv_for is
        // called.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto st = s.recv_for(m, left);
        if (st != RecvStatus::Value) return std::nullopt;
        if (auto* v = std::get_if<T>(&m)) return *v;
    }
}

TEST(TwsClient, ConnectsWithTheHandshakeAndStartApi) {
    FakeTws fake(basic_script());
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_version(), 176);
    EXPECT_EQ(c->connection_time(), "20260815 09:30:00 US/Eastern");
    EXPECT_TRUE(c->connected());
    // Each call takes one id: the first call returns the starting id and the second returns the
    // one after it.
    EXPECT_EQ(c->next_order_id(), 1);
    EXPECT_EQ(c->next_order_id(), 2);
    // Blocks until the fake has seen the frame, so received() is sure to hold both the handshake
    // line and the frame carrying client id 2001.
    ASSERT_TRUE(fake.wait_for("71"));
    auto got = fake.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "1 API v100..176");
    EXPECT_EQ(got[1], "1 71|2|2001||");
    EXPECT_EQ(c->announced_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
}

// Each case pairs a script with the error kind and a fragment of the error text that connect must
// report for it.
TEST(TwsClient, ConnectFailuresHaveTheirOwnTexts) {
    struct Case {
        const char* name;
        std::string script;
        Error::Kind kind;
        std::string text_part;
    };
    // No next valid id follows the accounts frame, so connect fails in its last step with the
    // nextValidId timeout.
    const std::string no_next_id = R"({"on_start": ["15|1|DU111,|"], "lifetime": 30})";
    const std::string rejected =
        R"({"on_start": ["4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique client id.||", {"close": true}], "lifetime": 30})";
    Case cases[] = {
        {"silent gateway", R"({"handshake": "silent", "lifetime": 30})", Error::Kind::Timeout,
         "timed out waiting for the server version"},
        {"no next valid id", no_next_id, Error::Kind::Timeout, "timed out waiting for nextValidId"},
        {"client id in use", rejected, Error::Kind::Rejected, "connection reset by TWS: [326] Unable to connect"},
        {"closed at handshake", R"({"handshake": "close", "lifetime": 30})", Error::Kind::Closed,
         "failed to fill whole buffer"},
        {"reset at handshake", R"({"handshake": "reset", "lifetime": 30})", Error::Kind::Reset, "connection reset: "},
        {"old server", R"({"server_version": 99, "lifetime": 30})", Error::Kind::Unsupported,
         "unsupported server version 99"},
        {"new server", R"({"server_version": 177, "lifetime": 30})", Error::Kind::Unsupported,
         "unsupported server version 177"},
        {"oversized frame", R"({"handshake": "bad_length", "lifetime": 30})", Error::Kind::Io, "exceeds the limit"},
        {"closed before next valid id", R"({"on_start": ["15|1|DU1,|", {"close": true}], "lifetime": 30})",
         Error::Kind::Closed, "failed to fill whole buffer"},
        // A gateway that refuses the client says why in place of its version reply, then closes.
        {"refused before the version",
         R"({"pre_version": ["4|2|-1|503|The TWS is out of date and must be upgraded.|", {"close": true}], "lifetime": 30})",
         Error::Kind::Rejected, "TWS refused the connection: [503] The TWS is out of date and must be upgraded."},
        {"refused, still open",
         R"({"pre_version": ["4|2|-1|507|Bad Message Length null||"], "handshake": "silent", "lifetime": 30})",
         Error::Kind::Rejected, "TWS refused the connection: [507] Bad Message Length null"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws fake(c.script);
        ASSERT_TRUE(fake.ok());
        auto started = std::chrono::steady_clock::now();
        // The 700 ms limit keeps the timeout cases short. The 3 s check below shows that connect
        // gives up near its own limit and does not hang on a silent or half-open server.
        auto r = Client::connect(fake.address(), 7, ConnectOptions{700ms});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().text.find(c.text_part), std::string::npos) << r.error().text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

// A frame that is not an error notice arrives before the version reply and is passed over, so
// connect still completes with the scripted version.
TEST(TwsClient, FramesOtherThanErrorsBeforeTheVersionAreSkipped) {
    FakeTws fake(R"({"pre_version": ["49|1|1786800000|"], "on_start": ["15|1|DU111,|", "9|1|1|"], "lifetime": 30})");
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_version(), 176);
}

TEST(TwsClient, RefusedPortAndBadAddresses) {
    // Binds an ephemeral loopback port and closes it without listening, so nothing accepts a
    // connection on that port afterwards.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);  // bound, never listened: nothing accepts on it
    auto r = Client::connect("127.0.0.1:" + std::to_string(port), 1, ConnectOptions{2s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Refused);
    EXPECT_NE(r.error().text.find("Connection refused"), std::string::npos) << r.error().text;

    // Each of these is rejected as BadAddress: an empty address, a missing port, an empty port,
    // port 0, a port above 65535, a missing host, and a signed port.
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", ":4002", "host:+1"}) {
        auto b = Client::connect(bad, 1, ConnectOptions{1s});
        ASSERT_FALSE(b) << bad;
        EXPECT_EQ(b.error().kind, Error::Kind::BadAddress) << bad;
    }
}

// Two rules for the same request are each used once. The first account summary gets a row and its
// end, and the second gets an error notice, which shows that answers and errors are routed by
// request id.
TEST(TwsClient, RoutesAnswersByRequestIdAndEndsOnErrors) {
    FakeTws fake(basic_script(R"([
      {"when": "62", "times": 1, "reply": ["63|1|{2}|DU111|NetLiquidation|100.5|USD|", "64|1|{2}|"]},
      {"when": "62", "times": 1, "reply": ["4|2|{2}|322|Maximum number of account summary requests exceeded||"]},
      {"when": "81", "reply": ["79|{1}|1|265598|AAPL|STK|NASDAQ|USD|0|APPLE INC||"]},
      {"when": "9", "reply": ["10|{2}|TSLA|STK||0||SMART|USD|TSLA|NMS|NMS|76792991|0.01||LMT|SMART|1|0|TESLA INC|NASDAQ|||||US/Eastern|a;b|c|||0|", "52|1|{2}|"]}
    ])"));
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    auto first = c->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(first);
    auto row = next_of<AccountSummaryRow>(*first);
    ASSERT_TRUE(row);
    // The row carries the id the client drew for this subscription, and that id is how the reader
    // routed the row here.
    EXPECT_EQ(row->req_id, first->request_id());
    EXPECT_EQ(row->value, "100.5");
    EXPECT_TRUE(next_of<AccountSummaryEnd>(*first));

    auto second = c->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(second);
    EXPECT_NE(second->request_id(), first->request_id());
    // An error notice whose id names a request goes to that request's subscription, not to the
    // notices stream.
    auto err = next_of<ErrorNotice>(*second);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, 322);

    auto sym = c->matching_symbols("AAPL");
    ASSERT_TRUE(sym);
    auto samples = next_of<SymbolSamples>(*sym);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->descriptions.size(), 1u);
    EXPECT_EQ(samples->descriptions[0].contract.symbol, "AAPL");

    auto cd = c->contract_details(stock_contract("TSLA"));
    ASSERT_TRUE(cd);
    auto details = next_of<ContractDetails>(*cd);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->long_name, "TESLA INC");
    EXPECT_EQ(details->trading_hours, "a;b");
    EXPECT_TRUE(next_of<ContractDetailsEnd>(*cd));

    // Dropping a summary subscription cancels it at TWS.
    int32_t id = first->request_id();
    *first = Subscription();
    // Assigning an empty Subscription over *first destroys the old one in place. The wait then
    // looks for a frame carrying the dropped id and prints everything received if that frame never
    // comes.
    EXPECT_TRUE(fake.wait_for("63|1|" + std::to_string(id) + "|")) << ::testing::PrintToString(fake.received());
}

TEST(TwsClient, BroadcastsOrderTrafficAndNotices) {
    std::string open_order =
        "5|8|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|SELL|10|LMT|189.25|0.0|GTC||DU111||0||2001|600745657|0|0|0||600745656.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|Submitted|";
    std::string script = basic_script(R"([
      {"when": "16", "reply": ["3|8|Submitted|0|10|0|600745657|0|0|2001||0|",
                               "{OPEN_ORDER}",
                               "53|1|"]},
      {"when": "4", "reply": ["3|{2}|PendingCancel|0|10|0|600745657|0|0|2001||0|", "4|2|{2}|10148|OrderId {2} that needs to be cancelled cannot be cancelled, state: Cancelled.||"]},
      {"when": "61", "reply": ["61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-100|10.5|", "62|1|"]}
    ])");
    // 12 is the length of "{OPEN_ORDER}", so the whole placeholder token is swapped for the
    // open-order frame.
    script.replace(script.find("{OPEN_ORDER}"), 12, open_order);
    FakeTws fake(script);
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    auto updates = c->order_updates();
    ASSERT_TRUE(updates);
    auto notices = c->notices();
    // This notice carries no request or order id, so it should land only on the notices stream.
    fake.send("4|2|-1|1100|Connectivity between IB and Trader Workstation has been lost.||");
    // The farm notice of the connect may still be on its way; the 1100 follows it.
    auto n = next_of<ErrorNotice>(notices);
    // At most one earlier notice, code 2104, is skipped before the test expects 1100.
    if (n && n->code == 2104) n = next_of<ErrorNotice>(notices);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->code, 1100);

    auto orders = c->all_open_orders();
    ASSERT_TRUE(orders);
    // The status is read before the open order because next_of would discard an OpenOrder while it
    // searched for the status.
    auto st = next_of<OrderStatus>(*orders);
    ASSERT_TRUE(st);
    auto oo = next_of<OpenOrder>(*orders);
    ASSERT_TRUE(oo);
    EXPECT_EQ(oo->lmt_price, 189.25);
    EXPECT_EQ(oo->status, "Submitted");
    EXPECT_TRUE(next_of<OpenOrderEnd>(*orders));
    // The order stream saw the same status and order, but never the fetch's end.
    EXPECT_TRUE(next_of<OrderStatus>(*updates));
    EXPECT_TRUE(next_of<OpenOrder>(*updates));

    // The cancel stream gets the answers for order id 8: the PendingCancel status and notice
    // 10148, which is_cancel_refusal_code must recognise.
    auto cancel = c->cancel_order(8);
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(fake.wait_for("4|1|8||"));
    auto pending = next_of<OrderStatus>(*cancel);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, "PendingCancel");
    auto refused = next_of<ErrorNotice>(*cancel);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 10148);
    EXPECT_TRUE(is_cancel_refusal_code(refused->code));
    // The order stream also gets the notice for the order id.
    EXPECT_TRUE(next_of<ErrorNotice>(*updates));

    auto pos = c->positions();
    ASSERT_TRUE(pos);
    auto row = next_of<PositionRow>(*pos);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->position, -100);
    // Only one positions request at a time: they share one end message.
    auto overlapping = c->positions(100ms);
    ASSERT_FALSE(overlapping);
    EXPECT_EQ(overlapping.error().kind, Error::Kind::Busy);
    EXPECT_TRUE(next_of<PositionEnd>(*pos));
    *pos = Subscription();
    // Dropping the first subscription sends its cancel, which the fake must receive, and frees the
    // turn, so a new positions request then succeeds.
    EXPECT_TRUE(fake.wait_for("64"));
    EXPECT_TRUE(c->positions(100ms));
}

// Builds an open-order frame for the given order id and symbol. The other fields are fixed filler
// that the client parses into an OpenOrder.
std::string open_order_line(int id, const std::string& symbol) {
    return "5|" + std::to_string(id) + "|265598|" + symbol + "|STK||0|?||SMART|USD|" + symbol +
           "|NMS|BUY|10|LMT|100|0.0|DAY||DU111||0||2001|600745657|0|0|0||||||||||||"
           "0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||"
           "IB|0|0||0|0|Submitted|";
}

// Builds an order-status frame whose fourth field is `filled` and whose fifth is 10 - filled; for
// example, filled 4 gives 6.
std::string status_line(int id, const std::string& status, int filled) {
    return "3|" + std::to_string(id) + "|" + status + "|" + std::to_string(filled) + "|" + std::to_string(10 - filled) +
           "|100|600745657|0|100|2001||0|";
}

// TWS's next valid id is only where its own counter for this client stands: orders of other
// clients, and ours from an earlier connection, may already hold the ids above it.
TEST(TwsClient, OrderIdsStayAboveEveryIdTwsReported) {
    // The splice markers OO4, ST7 and OO6 are replaced below with an open order for id 4, a status
    // for id 7 and an open order for id 6.
    std::string script = R"({"lifetime": 30,
      "on_start": ["15|1|DU111,|", "OO4", "9|1|1|"],
      "rules": [{"when": "16", "reply": ["ST7", "OO6", "53|1|"]},
                {"when": "8", "reply": ["9|1|3|"]}]})";
    script.replace(script.find("OO4"), 3, open_order_line(4, "AAPL"));
    script.replace(script.find("ST7"), 3, status_line(7, "Submitted", 0));
    script.replace(script.find("OO6"), 3, open_order_line(6, "MSFT"));
    FakeTws fake(script);
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    // An open order TWS sent before its next valid id (open orders downloaded on connection).
    EXPECT_EQ(c->next_order_id(), 5);

    // The listing reports ids 7 and 6. After the previous call took 5, the counter stood at 6, so
    // it moves to 8, one above the highest id reported.
    auto listing = c->all_open_orders();
    ASSERT_TRUE(listing);
    ASSERT_TRUE(next_of<OpenOrderEnd>(*listing));
    EXPECT_EQ(c->next_order_id(), 8);

    auto updates = c->order_updates();
    ASSERT_TRUE(updates);
    fake.send(status_line(20, "Filled", 10));
    ASSERT_TRUE(next_of<OrderStatus>(*updates));
    // Id 20 seen on the stream lifts the counter to 21, and this call takes it.
    EXPECT_EQ(c->next_order_id(), 21);

    // A later next valid id below the counter does not lower it.
    ASSERT_TRUE(c->request_ids());
    // Waits until the id request reaches the fake, whose reply carries a next valid id below the
    // counter. The open order for 22 is sent after that, so it is read after the reply.
    ASSERT_TRUE(fake.wait_for("8"));
    fake.send(open_order_line(22, "IBM"));
    ASSERT_TRUE(next_of<OpenOrder>(*updates));
    // 23: the lower next valid id left the counter alone, and id 22 raised it.
    EXPECT_EQ(c->next_order_id(), 23);

    // The highest id there is leaves the counter at it rather than wrapping below every id.
    fake.send(status_line(2147483647, "Submitted", 0));
    ASSERT_TRUE(next_of<OrderStatus>(*updates));
    EXPECT_EQ(c->next_order_id(), 2147483647);
}

// The order stream that takes over from a listing gets the open orders and statuses that came
// after the listing's end, none of those before it, and every notice.
TEST(TwsClient, AnOrderStreamTakesOverWhereItsListingEnds) {
    // The first listing gets a status (filled 0), the open order, a status (filled 2), a 399
    // notice for order 5, the end, then a status (filled 4). Later listings get only an open order
    // for id 6.
    std::string script = basic_script(R"([
      {"when": "16", "times": 1, "reply": ["ST5A", "OO5", "ST5B", "4|2|5|399|Order Message: Warning||", "53|1|", "ST5C"]},
      {"when": "16", "reply": ["OO6"]}
    ])");
    for (auto [key, line] : {std::pair{"ST5A", status_line(5, "Submitted", 0)},
                             {"ST5B", status_line(5, "Submitted", 2)},
                             {"ST5C", status_line(5, "Submitted", 4)},
                             {"OO5", open_order_line(5, "AAPL")},
                             {"OO6", open_order_line(6, "MSFT")}})
        script.replace(script.find(key), std::string_view(key).size(), line);
    FakeTws fake(script);
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);

    auto first = c->all_open_orders_and_updates();
    ASSERT_TRUE(first);
    Subscription& updates = first->updates;
    ASSERT_TRUE(next_of<OpenOrderEnd>(first->listing));
    Incoming m;
    // The stream skipped the order traffic that came before the listing's end but kept the notice.
    // So its first message is the 399, its second is the filled-4 status, and try_recv then finds
    // nothing queued.
    ASSERT_EQ(updates.recv_for(m, 3s), RecvStatus::Value);
    ASSERT_TRUE(std::holds_alternative<ErrorNotice>(m));
    EXPECT_EQ(std::get<ErrorNotice>(m).code, 399);
    ASSERT_EQ(updates.recv_for(m, 3s), RecvStatus::Value);
    ASSERT_TRUE(std::holds_alternative<OrderStatus>(m));
    EXPECT_EQ(std::get<OrderStatus>(m).filled, 4);
    EXPECT_EQ(updates.try_recv(m), RecvStatus::Timeout);

    // A listing given up before its end hands over when it is dropped.
    first->listing = Subscription();  // one listing at a time
    // The second pair's listing gets the id 6 open order, then a status the test sends while the
    // listing is still open.
    auto second = c->all_open_orders_and_updates();
    ASSERT_TRUE(second);
    ASSERT_TRUE(next_of<OpenOrder>(second->listing));
    fake.send(status_line(6, "Submitted", 1));
    ASSERT_TRUE(next_of<OrderStatus>(second->listing));
    // Dropping the listing before its end hands over to the stream: the filled-3 status sent
    // afterwards is the first thing it delivers, and the filled-1 status the listing already had
    // is not.
    second->listing = Subscription();
    fake.send(status_line(6, "Submitted", 3));
    Subscription& after = second->updates;
    ASSERT_EQ(after.recv_for(m, 3s), RecvStatus::Value);
    ASSERT_TRUE(std::holds_alternative<OrderStatus>(m));
    EXPECT_EQ(std::get<OrderStatus>(m).filled, 3);
    // The first stream, past its own listing, got all of it.
    ASSERT_TRUE(next_of<OpenOrder>(updates));
    // Filled 1 and then filled 3 arrive in the order the test sent them.
    for (double filled : {1, 3}) {
        auto st = next_of<OrderStatus>(updates);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->filled, filled);
    }
}

// After the reset, both open streams end, end_reason names the reset, connected() turns false, and
// later requests fail instead of waiting.
TEST(TwsClient, ADroppedConnectionEndsEveryStream) {
    FakeTws fake(basic_script());
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    auto updates = c->order_updates();
    auto pnl = c->pnl("DU111", "");
    ASSERT_TRUE(updates && pnl);
    ASSERT_TRUE(fake.wait_for("92"));
    // The fake's reset command breaks the connection under both open streams.
    fake.send("reset");
    Incoming m;
    EXPECT_EQ(pnl->recv_for(m, 3s), RecvStatus::Ended);
    EXPECT_EQ(updates->recv_for(m, 1s), RecvStatus::Ended);
    EXPECT_NE(pnl->end_reason().text.find("connection reset"), std::string::npos) << pnl->end_reason().text;
    EXPECT_FALSE(c->connected());
    auto accounts = c->managed_accounts(1s);
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind, Error::Kind::Reset);
    // place_order returns a failed Status once the reader has ended.
    EXPECT_FALSE(c->place_order(5, stock_contract("AAPL"), Order{}));
}

TEST(TwsClient, ReleasingTheClientClosesTheSocketUnderOpenSubscriptions) {
    FakeTws fake(basic_script(R"([{"when": "17", "reply": ["15|1|DU111,DU222|"]}])"));
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    auto accounts = c->managed_accounts();
    ASSERT_TRUE(accounts);
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "DU222"}));
    auto pnl = c->pnl("DU111", "");
    ASSERT_TRUE(pnl);
    // Releasing the only Client reference closes the socket even though pnl still holds its
    // Subscription, which then reports Ended.
    c.reset();
    Incoming m;
    EXPECT_EQ(pnl->recv_for(m, 3s), RecvStatus::Ended);
}

TEST(TwsClient, OldServersNegotiateAndRefuseWhatTheyLack) {
    // The second argument to basic_script sets the server version. At 126, connect still succeeds
    // and reports that version.
    FakeTws fake(basic_script("[]", 126));
    ASSERT_TRUE(fake.ok());
    auto c = must_connect(fake);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_version(), 126);
    // At this server version the pnl request is refused as Unsupported.
    auto pnl = c->pnl("DU111", "");
    ASSERT_FALSE(pnl);
    EXPECT_EQ(pnl.error().kind, Error::Kind::Unsupported);
}

}  // namespace
}  // namespace kelvix::tws
