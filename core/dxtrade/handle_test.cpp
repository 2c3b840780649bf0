/*
 * Exercises DxTradeHandle against an in-process FakeDxtrade built from a JSON route table, in
 * which each route can set a status, body, headers, delay or dropped connection; make_handle
 * points a handle at the fake's base URL. Each test drives handle methods and then checks the
 * results together with the requests the fake recorded, while StderrCapture collects the
 * diagnostic lines so the tests can assert on log text and masking. Covered are the sent headers
 * and cookie jar, the exact order payload bytes, the pre-check then order flow, outcomes read as
 * unknown or as an ended session, account switching, parsing of suggest and instrument answers,
 * the subscription worker, the two connections' shared cookies, and short locates.
 */
#include "core/dxtrade/handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace kelvix::dxtrade {
namespace {

using nlohmann::json;
using testing::FakeDxtrade;
using testing::RecordedRequest;
using testing::StderrCapture;

// Fails the test and leaves it when the fake server could not start, printing the fake's own
// reason, so no case runs against a missing server.
#define REQUIRE_SERVER(s) \
    if (!(s).ready()) GTEST_FAIL() << "fake DXtrade server: " << (s).error()

// Defaults give account ACC1, token "tok", tracking id "trk-0001", no stock route and a 30 s agent
// time-out. Tests that shorten the time-out rely on place_order reporting that same value. The
// handle is shared so a test can reset it to run the destructor, which joins the subscription
// worker.
std::shared_ptr<DxTradeHandle> make_handle(const FakeDxtrade& server, std::optional<std::string> account = "ACC1",
                                           std::string csrf = "tok", std::string tracking = "trk-0001",
                                           std::optional<std::string> route = std::nullopt,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    HandleContext c;
    c.base_url = server.base_url();
    c.csrf_token = std::move(csrf);
    c.tracking_id = std::move(tracking);
    c.stock_route = std::move(route);
    c.agent = std::make_shared<net::HttpAgent>(net::HttpAgent::Options{timeout});
    c.account_id = std::move(account);
    return std::make_shared<DxTradeHandle>(std::move(c));
}

// Drops the headers the transport adds itself, keeping the handle's own in the order sent, so the
// comparison with the sixteen expected pairs checks both names and order.
std::vector<std::pair<std::string, std::string>> our_headers(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [n, v] : r.headers)
        if (n != "Host" && n != "User-Agent" && n != "Content-Length") out.emplace_back(n, v);
    return out;
}

// Cookies are taken from a 404 and from a 500 alike, and the Set-Cookie name is matched in any
// letter case ("SET-COOKIE", "set-cookie").
TEST(Handle, SendLoggedCarriesTheSixteenHeadersAndTakesCookiesOfEveryStatus) {
    FakeDxtrade server(json::parse(R"({"routes": {
        "GET /api/x": {"status": 404, "body": "gone", "headers": [["SET-COOKIE", "a=1; Path=/x"]]},
        "POST /api/y": {"status": 500, "body": "boom", "headers": [["set-cookie", "b=2"]]},
        "GET /api/hop": {"status": 302, "headers": [["Location", "/api/end"], ["Set-Cookie", "mid=1"]]},
        "GET /api/end": {"status": 200, "body": "end", "headers": [["Set-Cookie", "fin=3"]]}}})"));
    REQUIRE_SERVER(server);
    // No account and an empty token and tracking id, so both the X-CSRF-Token and tracking-id
    // headers go out empty, as does the first request's Cookie header.
    auto h = make_handle(server, std::nullopt, "", "");
    StderrCapture cap;
    // A GET is given a body, yet the recorded request has an empty body and no Content-Length,
    // while the POST with an empty body below still sends Content-Length 0.
    auto r = h->http_send_logged("GET", server.base_url() + "/api/x", "not sent");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "gone");
    auto p = h->http_send_logged("POST", server.base_url() + "/api/y", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 500);
    // The jar lists cookies in name order, as the later "ORDER=from-order; SESSION=new-value"
    // shows, where ORDER was set after SESSION.
    EXPECT_EQ(h->cookie_header(), "a=1; b=2");
    std::string err = cap.text();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    net::wire::HeaderList expected = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", ""},
        {"X-Atmosphere-tracking-id", ""},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", R"("Linux")"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", server.base_url()},
        {"Referer", server.base_url() + "/"},
        {"Cookie", ""},
    };
    EXPECT_EQ(our_headers(reqs[0]), expected);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_TRUE(reqs[0].header_values("Content-Length").empty());
    EXPECT_EQ(reqs[1].header_values("Content-Length"), std::vector<std::string>{"0"});
    // The second request carries the jar's cookie header first among ours; libcurl's own store may add another.
    EXPECT_EQ(reqs[1].header_values("Cookie").back(), "a=1");
    // Every request and answer leaves a wire line on standard error; the Cookie value is masked in
    // it and an empty body is written as <no-body>.
    EXPECT_NE(err.find("[wire/http-tx] method=POST url=" + server.base_url() + "/api/y headers=["), std::string::npos);
    EXPECT_NE(err.find("Cookie=\"<masked>\"] <no-body>\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[wire/http-rx] status=500 headers=["), std::string::npos);

    // A redirect's cookies stay with the agent's own store; the jar takes the final answer's only.
    auto hop = h->http_send_logged("GET", server.base_url() + "/api/hop", "");
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->body, "end");
    // The 302's own cookie "mid" stays out of the jar; only "fin" from the final answer joins it.
    EXPECT_EQ(h->cookie_header(), "a=1; b=2; fin=3");

    // A port where the connection fails gives an error result rather than an answer with a status.
    auto none = make_handle(server)->http_send_logged("GET", "http://127.0.0.1:1/api", "");
    ASSERT_FALSE(none);
}

// A token holding CR LF is refused before anything leaves: the fake records no request at all, and
// place_order returns the header error itself rather than an unknown outcome.
TEST(Handle, RefusesATokenThatWouldSplitAHeader) {
    FakeDxtrade server(json::object());
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A", "tok\r\nX-Evil: 1");
    auto r = h->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "HTTP error: invalid header value for X-CSRF-Token");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Handle, CookieKeysAndShortLocateErrorTexts) {
    CookieJar jar;
    // An empty jar still lists one empty key.
    EXPECT_EQ(DxTradeHandle::cookie_keys_list(jar), "[\"\"]");
    jar.merge_set_cookie_header("b=2");
    jar.merge_set_cookie_header("a\"q=1");
    // Keys are sorted and JSON-escaped, so a"q is written with a backslash and comes before b.
    EXPECT_EQ(DxTradeHandle::cookie_keys_list(jar), "[\"a\\\"q\", \"b\"]");
    StderrCapture cap;
    DxTradeHandle::log_cookie_keys(jar);
    DxTradeHandle::log_cookie_keys(CookieJar{});
    std::string err = cap.text();
    // len=10 matches the 10 characters of the jar's header a"q=1; b=2, and the empty jar gives
    // len=0.
    EXPECT_NE(err.find("] [sls] Cookie keys: [\"a\\\"q\", \"b\"] (len=10)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] [sls] Cookie keys: [\"\"] (len=0)\n"), std::string::npos) << err;

    struct Case {
        const char* body;
        std::optional<std::string> out;
    } cases[] = {
        {R"({"message":"","error":"no borrow"})", "REJECTED: L rejected by broker (no borrow)"},
        {R"({"message":"hard to borrow","error":"x"})", "REJECTED: L rejected by broker (hard to borrow)"},
        {R"({"message":5})", std::nullopt},
        {"<html>", std::nullopt},
        {R"({"error":""})", std::nullopt},
    };
    // An empty message falls back to the error field, a non-empty message wins over it; a numeric
    // message, a body that is no JSON, or an empty error alone gives no rejection text. The locate
    // name "L" is placed in the text.
    for (const auto& c : cases) EXPECT_EQ(DxTradeHandle::parse_sls_error(c.body, "L"), c.out) << c.body;
}

// Payloads are compared as whole strings, so key order, number form and every omitted key are
// checked at once.
TEST(Handle, OrderPayloads) {
    FakeDxtrade server(json::object());
    REQUIRE_SERVER(server);
    auto plain = make_handle(server);
    // Same handle settings except for the stock route "SMART", which only the routed handle adds
    // to its payloads.
    auto routed = make_handle(server, "A", "t", "trk", "SMART");
    const std::string rid = "gwt-uid-1234-trk";
    struct Case {
        std::shared_ptr<DxTradeHandle> h;
        std::string side, type;
        double qty;
        std::optional<double> limit, stop;
        std::optional<std::string> effect, instrument;
        std::string account;
        std::string expected;
    } cases[] = {
        {plain,
         "BUY",
         "MARKET",
         100,
         150.0,
         {},
         {},
         {},
         "ACC1",
         R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})"},
        {plain, "SELL", "LIMIT", 100, 150.0, 140.0, "CLOSING", "+42", "",
         R"({"accountId":"","legs":[{"instrumentId":42,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})"},
        {routed,
         "SELL",
         "STOP_LIMIT",
         -100,
         2.5,
         2.25,
         {},
         "-7",
         "A",
         R"({"accountId":"A","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":-7,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":2.5,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-100,"requestId":"gwt-uid-1234-trk","stopPrice":2.25,"timeInForce":"DAY"})"},
        {plain,
         "BUY",
         "STOP_MARKET",
         2.5,
         9.0,
         8.0,
         {},
         "12a",
         "A",
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":2.5,"requestId":"gwt-uid-1234-trk","stopPrice":8.0,"timeInForce":"DAY"})"},
        {plain,
         "BUY",
         "LIMIT",
         0,
         {},
         {},
         {},
         "-",
         "A",
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":0.0,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})"},
        {plain,
         "SELL",
         "MARKET",
         0,
         {},
         {},
         {},
         "9223372036854775808",
         "A",
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-0.0,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})"},
        {plain,
         "sell",
         "MARKET",
         1e30,
         {},
         {},
         {},
         "+-1",
         "A",
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"sell","orderType":"MARKET","quantity":1e30,"requestId":"gwt-uid-1234-trk","timeInForce":"DAY"})"},
    };
    // Each row is compared byte for byte. Among them: a MARKET order given a limit sends no
    // limitPrice and a LIMIT order given a stop sends no stopPrice; SELL with 100 or -100 sends
    // -100, while lower-case "sell" keeps 1e30 positive and, beyond the 64-bit range, in float
    // form; 2.5 stays 2.5 and zero becomes 0.0 or -0.0; "+42" and "-7" become numbers, while
    // "12a", "-", "+-1" and 9223372036854775808 drop instrumentId; an empty account is still sent
    // as "".
    for (const auto& c : cases)
        EXPECT_EQ(c.h->order_payload("AAPL", c.side, c.type, c.qty, c.limit, c.stop, "DAY", c.effect, c.instrument,
                                     c.account, rid),
                  c.expected);
    // A NaN quantity is written as null, and finding it right after the orderType pair checks that
    // the text before it is untouched.
    EXPECT_EQ(
        plain->order_payload("AAPL", "BUY", "MARKET", std::nan(""), {}, {}, "DAY", {}, {}, "A", rid)
            .find("\"quantity\":null"),
        std::string(
            R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET",)")
            .size());
}

TEST(Handle, RequestIdsAndUuids) {
    // Four digits from 1000 to 9999, then the tracking id given; fifty draws with over forty
    // distinct values show the number is drawn each time rather than fixed.
    std::regex form("gwt-uid-[1-9][0-9]{3}-T");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = request_id("T");
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 40u);  // drawn afresh each time
    // The text form has version digit 4 and a variant digit of 8, 9, a or b.
    Uuid4 u = random_uuid4();
    EXPECT_TRUE(
        std::regex_match(u.text(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u.text();
    Uuid4 big{};
    for (auto& b : big.bytes) b = 0xff;  // 2^128 - 1 = 9000 * q + 7455
    EXPECT_EQ(big.mod(9000), 7455u);
    // A value held in the last two bytes and below 9000 comes back from mod unchanged, which
    // checks both the byte order and the small-value case.
    Uuid4 small{};
    small.bytes[14] = 0x01;
    small.bytes[15] = 0x23;  // 0x0123 = 291, read big-endian
    EXPECT_EQ(small.mod(9000), 291u);
}

// The pre-check answers 500 yet carries resultingBP, so the summary is printed and the order still
// goes: the pre-check's status decides nothing.
TEST(Handle, PlaceOrderSendsPreCheckThenOrderWithOneRequestId) {
    FakeDxtrade server(json::parse(R"({"routes": {"POST /api/prospectiveMetrics/orders/single":
        {"status": 500, "body": "{\"resultingBP\": 1000, \"metrics\": {\"potentialDayTrader\": true}}"}}})"));
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "ACC1", "tok", "trk-0001", "SMART");
    StderrCapture cap;
    // Two identical calls each send their own pre-check and order, so the fake counts two of each.
    auto r = h->place_order("AAPL", "BUY", "LIMIT", 10, 150.0, {}, "GTC", {}, std::string("99"));
    auto r2 = h->place_order("AAPL", "BUY", "LIMIT", 10, 150.0, {}, "GTC", {}, std::string("99"));
    std::string err = cap.text();
    ASSERT_TRUE(r) << r.error().to_string();
    // The fake's order answer starts with orderId 1000, and place_order returns that body text as
    // it came.
    EXPECT_TRUE(r->starts_with("{\"orderId\": 1000")) << *r;
    auto pre = server.requests_to("/api/prospectiveMetrics/orders/single");
    auto ord = server.requests_to("/api/orders/single");
    ASSERT_EQ(pre.size(), 2u);
    ASSERT_EQ(ord.size(), 2u);
    // Equal bodies mean the pre-check and the order carried one request id, not two.
    EXPECT_EQ(pre[0].body, ord[0].body);
    auto body = json::parse(ord[0].body);
    // The request id ends in the handle's tracking id.
    EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(), std::regex("gwt-uid-[0-9]{4}-trk-0001")));
    EXPECT_EQ(body["accountId"], "ACC1");
    // The instrument id text "99" is sent as the number 99.
    EXPECT_EQ(body["legs"][0]["instrumentId"], 99);
    EXPECT_EQ(body["additionalParameters"]["DXBRO_ROUTING"], "SMART");
    const std::string url = server.base_url();
    // The payload line comes before the pre-check POST line, so a reader sees what was about to be
    // sent.
    std::string lines = "[order] payload: " + ord[0].body + "\n[order] POST " + url +
                        "/api/prospectiveMetrics/orders/single (pre-check)\n";
    EXPECT_NE(err.find(lines), std::string::npos) << err;
    // The summary line sits between the pre-check and the order POST lines, with zero and false
    // standing in for the fields the answer lacked.
    EXPECT_NE(
        err.find("[order] pre-check (500): resultingBP=1000.00, estimatedBPEffect=0.0000, PDT=true\n[order] POST " +
                 url + "/api/orders/single (order)\n"),
        std::string::npos)
        << err;
}

TEST(Handle, PlaceOrderPreCheckOutcomesAndOrderErrors) {
    std::string long_body(600, 'x');
    json b = json::parse(R"({"routes": {
        "POST /api/prospectiveMetrics/orders/single": {"status": 200, "body": "{\"resultingBP\": 99000.126, \"estimatedBPEffect\": -1000.5}"},
        "POST /api/orders/single": {"status": 422, "body": "{\"error\":\"no\u001b[2J\"}"}}})");
    FakeDxtrade s1(b);
    REQUIRE_SERVER(s1);
    StderrCapture cap1;
    auto r = make_handle(s1)->place_order("A", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    std::string e1 = cap1.text();
    ASSERT_FALSE(r);
    // A refused order's error carries the platform's body as it came, the raw escape byte
    // included.
    EXPECT_EQ(r.error().to_string(), "HTTP error: Order rejected: HTTP 422 {\"error\":\"no\x1b[2J\"}");
    // 99000.126 prints as 99000.13 with two decimals, and -1000.5 as -1000.5000 with four.
    EXPECT_NE(e1.find("[order] pre-check (200): resultingBP=99000.13, estimatedBPEffect=-1000.5000, PDT=false\n"),
              std::string::npos)
        << e1;

    b["routes"]["POST /api/prospectiveMetrics/orders/single"] = {{"status", 200},
                                                                 {"body", "\xC3\xA9" + long_body + "\x1b"}};
    // An order answered 200 with an empty body counts as placed.
    b["routes"]["POST /api/orders/single"] = {{"status", 200}, {"body", ""}};
    FakeDxtrade s2(b);
    REQUIRE_SERVER(s2);
    StderrCapture cap2;
    auto ok = make_handle(s2)->place_order("A", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    std::string e2 = cap2.text();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "");  // an empty answer is the reply text, unchanged
    // Cut at 500 characters (the first is two bytes), so the escape at the end never shows.
    EXPECT_NE(e2.find("[order] pre-check response (200): \xC3\xA9" + std::string(499, 'x') + "\n"), std::string::npos)
        << e2.substr(0, 300);

    // A pre-check the platform never answers stops the order: sent a whole time-out after the
    // trader pressed Enter, it would meet another market.
    b["routes"]["POST /api/prospectiveMetrics/orders/single"] = {{"delay", 2}};
    b["routes"]["POST /api/orders/single"] = {{"status", 200}, {"body", "{}"}};
    FakeDxtrade s3(b);
    REQUIRE_SERVER(s3);
    StderrCapture cap3;
    // A 400 ms time-out against a 2 s delay makes the pre-check time out, and the error reports
    // the bound as 0.4 s.
    auto stalled = make_handle(s3, "A", "t", "k", {}, std::chrono::milliseconds(400))
                       ->place_order("A", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    std::string e3 = cap3.text();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().to_string(), "HTTP error: Order not sent: no answer to the pre-check within 0.4 s");
    EXPECT_NE(e3.find("[order] pre-check failed (order not sent): Operation timed out"), std::string::npos) << e3;
    // No "(order)" line and no order request: the time-out stopped everything after the pre-check.
    EXPECT_EQ(e3.find("(order)"), std::string::npos) << e3;
    EXPECT_TRUE(s3.requests_to("/api/orders/single").empty());

    // A pre-check that fails other than by time-out (the connection dropped) still lets the order
    // go; a timed-out order says its state is unknown.
    b["routes"]["POST /api/prospectiveMetrics/orders/single"] = {{"drop", true}};
    // The pre-check connection is dropped, which lets the order go; the order then outlasts the
    // 400 ms time-out.
    b["routes"]["POST /api/orders/single"] = {{"delay", 2}};
    FakeDxtrade s4(b);
    REQUIRE_SERVER(s4);
    StderrCapture cap4;
    auto slow = make_handle(s4, "A", "t", "k", {}, std::chrono::milliseconds(400))
                    ->place_order("A", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    std::string e4 = cap4.text();
    ASSERT_FALSE(slow);
    EXPECT_EQ(
        slow.error().to_string(),
        "HTTP error: Order state unknown (request timed out) \xE2\x80\x94 check the orders table before sending again");
    EXPECT_NE(e4.find("[order] pre-check failed (continuing): "), std::string::npos) << e4;
    // Each endpoint was hit exactly once: neither the dropped pre-check nor the timed-out order
    // was sent again.
    EXPECT_EQ(s4.requests_to("/api/prospectiveMetrics/orders/single").size(), 1u);
    EXPECT_EQ(s4.requests_to("/api/orders/single").size(), 1u);
}

// A server that echoes the session's CSRF token in the answers that reach standard error.
TEST(Handle, EchoedTokenIsMaskedInTheOrderAndLocateLines) {
    // The token handed to the handle is masked wherever an answer echoes it.
    const std::string token = "csrf-e3b0c442";
    json b;
    b["routes"]["POST /api/prospectiveMetrics/orders/single"] = {{"status", 200}, {"body", "echo " + token}};
    b["routes"]["POST /api/shortlocate/issue"] = {
        {"status", 200}, {"body", json{{"status", "FAILED"}, {"message", "bad " + token}}.dump()}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A", token);
    StderrCapture cap;
    ASSERT_TRUE(h->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
    // A 200 answer whose status is FAILED makes the locate fail and writes a rejection line
    // carrying the message.
    EXPECT_FALSE(h->request_short_locate("GME", 1));
    std::string err = cap.text();
    EXPECT_NE(err.find("[order] pre-check response (200): echo <masked>\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[sls] issue REJECTED by server: bad <masked>\n"), std::string::npos) << err;
    // The token shows nowhere in the captured text.
    EXPECT_EQ(err.find(token), std::string::npos) << err;
}

// A page answered to a request may carry a CSRF token other than the one the handle holds: its
// response line masks it all the same, and the caller gets the page whole.
TEST(Handle, TokenOfAPageAnsweredToARequestIsMaskedInItsLine) {
    const std::string page = R"(<html><meta name="csrf" content="fresh-5e81"></html>)";
    json b;
    b["routes"]["GET /api/x"] = {{"status", 200}, {"body", page}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    // The handle holds "old-token", yet the page's other token is masked in the line while the
    // caller still gets the page unchanged.
    auto h = make_handle(server, "A", "old-token");
    StderrCapture cap;
    auto r = h->http_send_logged("GET", server.base_url() + "/api/x", "");
    std::string err = cap.text();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, page);
    EXPECT_NE(err.find(R"(text="<html><meta name=\"csrf\" content=\"<masked>\"></html>")"), std::string::npos) << err;
    EXPECT_EQ(err.find("fresh-5e81"), std::string::npos) << err;
}

// The platform rotates the session: one answer sets a new session cookie, names it in its body and
// hands out a fresh token in a header. Its own line masks them, and so does every later line.
TEST(Handle, ValuesAnAnswerSetsAreMaskedInItsOwnLineAndAfter) {
    // The cookie value and the header token both first reach the handle through the order's
    // answer.
    const std::string cookie = "rot-7f3a9c5e", token = "hdr-tok-40d1";
    json b;
    b["routes"]["POST /api/orders/single"] = {
        {"status", 200},
        {"body", json{{"orderId", 1}, {"session", cookie}}.dump()},
        {"headers", json::array({json::array({"Set-Cookie", "SESSION=" + cookie + "; Path=/"}),
                                 json::array({"X-CSRF-Token", token})})}};
    b["routes"]["GET /api/echo"] = {{"status", 200}, {"body", "you are " + cookie + " with " + token}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A");
    StderrCapture cap;
    auto placed = h->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    auto echo = h->http_send_logged("GET", server.base_url() + "/api/echo", "");
    std::string err = cap.text();
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_NE(placed->find(cookie), std::string::npos);  // the caller gets the answer whole
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "you are " + cookie + " with " + token);
    // The header token is masked in the line of the very answer that delivered it.
    EXPECT_NE(err.find(R"(x-csrf-token="<masked>")"), std::string::npos) << err;
    EXPECT_NE(err.find(R"(text="{\"orderId\":1,\"session\":\"<masked>\"}")"), std::string::npos) << err;
    EXPECT_NE(err.find(R"(text="you are <masked> with <masked>")"), std::string::npos) << err;
    EXPECT_EQ(err.find(cookie), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    // Released with the session.
    h->disconnect();
    // disconnect released the session's values, so the free masking function passes the cookie
    // through unchanged afterwards.
    EXPECT_EQ(net::wire::mask_secrets(cookie), cookie);
}

TEST(Handle, CancelAndClose) {
    FakeDxtrade server(json::object());
    REQUIRE_SERVER(server);
    // An account holding "&" checks that the cancel query encodes it.
    auto h = make_handle(server, "A&1");
    auto placed = h->place_order("AAPL", "BUY", "LIMIT", 5, 10.0, {}, "DAY", {}, {});
    ASSERT_TRUE(placed);
    // The fake keeps orders under the body's account id.
    auto c = h->cancel_order("A&1", "1000");
    ASSERT_TRUE(c) << c.error().to_string();
    // The fake removed the order on the first cancel, so the second gets a 404, returned as a
    // refusal with the body.
    auto again = h->cancel_order("A&1", "1000");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "HTTP error: Cancel rejected: HTTP 404 {\"message\": \"Order not found\"}");
    auto cancels = server.requests_to("/api/orders/cancel");
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].method, "DELETE");
    // "A&1" is sent as A%261 and the order id as orderChainId.
    EXPECT_EQ(cancels[0].path, "/api/orders/cancel?accountId=A%261&orderChainId=1000");

    // The close body keeps "A&1" and "P 1" as JSON text, unencoded, and its request id ends in a
    // version-4 UUID.
    ASSERT_TRUE(h->close_position("P 1", "MSFT"));
    ASSERT_TRUE(make_handle(server, std::nullopt)->close_position("P2", "X"));
    auto closes = server.requests_to("/api/positions/close");
    ASSERT_EQ(closes.size(), 2u);
    std::regex with_account(
        R"(\{"positionKey":\{"accountId":"A&1","positionCode":"P 1","symbol":"MSFT"\},"requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
    EXPECT_TRUE(std::regex_match(closes[0].body, with_account)) << closes[0].body;
    // With no account, positionKey starts with positionCode: the accountId key is left out
    // entirely.
    EXPECT_TRUE(
        closes[1].body.starts_with(R"({"positionKey":{"positionCode":"P2","symbol":"X"},"requestId":"gwt-uid-)"))
        << closes[1].body;

    // A 409 refusal is returned with its status and body.
    FakeDxtrade refusing(json::parse(R"({"routes": {"POST /api/positions/close": {"status": 409, "body": "busy"}}})"));
    REQUIRE_SERVER(refusing);
    auto r = make_handle(refusing)->close_position("P", "S");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "HTTP error: Close rejected: HTTP 409 busy");
}

// An order, cancel, close or switch whose answer did not come, or came from a gateway that cannot
// know what the platform behind it did, reads as unknown, and nothing is sent again: the platform
// may have carried out the one request it got.
TEST(Handle, AnOutcomeNotSeenIsUnknownAndNothingIsSentAgain) {
    // run wraps each operation so all four return a text or an error; switch_account returns only
    // a status, so success becomes "switched".
    struct Op {
        const char* name;
        const char* route;  // "METHOD /path"
        const char* path;
        std::function<std::expected<std::string, Error>(DxTradeHandle&)> run;
        const char* subject;
        const char* where;
    };
    const Op ops[] = {
        {"order", "POST /api/orders/single", "/api/orders/single",
         [](DxTradeHandle& h) { return h.place_order("AAPL", "BUY", "LIMIT", 1, 187.41, {}, "DAY", {}, {}); }, "Order",
         "orders table"},
        {"cancel", "DELETE /api/orders/cancel", "/api/orders/cancel",
         [](DxTradeHandle& h) { return h.cancel_order("A", "1000"); }, "Cancel", "orders table"},
        {"close", "POST /api/positions/close", "/api/positions/close",
         [](DxTradeHandle& h) { return h.close_position("P-AAPL", "AAPL"); }, "Close", "positions table"},
        {"switch", "POST /api/accounts/switch", "/api/accounts/switch",
         [](DxTradeHandle& h) -> std::expected<std::string, Error> {
             if (auto r = h.switch_account("B"); !r) return std::unexpected(r.error());
             return "switched";
         },
         "Switch", "account in the header"},
    };
    struct Answer {
        json route;
        const char* reason;
    };
    // Five ways an answer can fail to say what happened; each reason is placed in the expected
    // error text together with the operation's subject and where to look.
    const Answer answers[] = {
        {{{"work", true}, {"drop", true}}, "connection closed before the answer"},
        {{{"work", true}, {"status", 502}, {"body", "<html>Bad Gateway</html>"}}, "HTTP 502 Bad Gateway"},
        {{{"status", 503}, {"body", "busy"}}, "HTTP 503 Service Unavailable"},
        {{{"work", true}, {"status", 504}, {"body", ""}}, "HTTP 504 Gateway Timeout"},
        {{{"work", true}, {"delay", 2}}, "request timed out"},
    };
    // Four operations times five answers give twenty cases, each on a fresh fake server and
    // handle.
    for (const Op& op : ops) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(op.name) + ": " + a.reason);
            json b = json::parse(R"({"accounts": [{"id": "A"}, {"id": "B"}]})");
            b["routes"][op.route] = a.route;
            FakeDxtrade server(b);
            REQUIRE_SERVER(server);
            auto h = make_handle(server, "A", "tok", "trk", {}, std::chrono::milliseconds(1000));
            // Its connection is open, as it is after the pre-check or any earlier request: a
            // reused connection is the one libcurl would send the request on again.
            ASSERT_TRUE(h->http_send_logged("GET", server.base_url() + "/api/suggest/multiasset?text=a", ""));
            StderrCapture cap;
            auto r = op.run(*h);
            (void)cap.text();
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().to_string(),
                      fmt::format("HTTP error: {} state unknown ({}) \xE2\x80\x94 check the {} before sending again",
                                  op.subject, a.reason, op.where));
            // Exactly one request reached the path: none of the twenty outcomes led to a second
            // send.
            EXPECT_EQ(server.requests_to(op.path).size(), 1u);
            // The handle still names account A, the switch case included, since its outcome is
            // unknown.
            EXPECT_EQ(h->account_id(), "A");
        }
    }
}

// A platform answers a request of an ended session with a redirect to its start page. Following
// it would make the page read as the request's success: nothing is followed, and no byte of the
// page reaches the text.
TEST(Handle, ARedirectedOrderCancelCloseOrSwitchIsAnEndedSession) {
    const std::string page = R"(<!DOCTYPE html><html><head><meta name="csrf" content="page-tok-81f2"></head></html>)";
    const char* routes[][2] = {{"POST /api/orders/single", "/api/orders/single"},
                               {"DELETE /api/orders/cancel", "/api/orders/cancel"},
                               {"POST /api/positions/close", "/api/positions/close"},
                               {"POST /api/accounts/switch", "/api/accounts/switch"}};
    // Every redirect status is tried; from 307 on the Location names the same path, which would
    // repeat the method and body if followed, while the others point at "/".
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        json b = json::parse(R"({"accounts": [{"id": "A"}, {"id": "B"}]})");
        for (auto& [route, path] : routes)
            b["routes"][route] = {{"status", status},
                                  {"body", page},
                                  {"content_type", "text/html"},
                                  {"headers", json::array({json::array({"Location", status >= 307 ? path : "/"})})}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        auto h = make_handle(server, "A");
        StderrCapture cap;
        auto order = h->place_order("AAPL", "BUY", "LIMIT", 1, 187.41, {}, "DAY", {}, {});
        auto cancel = h->cancel_order("A", "1000");
        auto close = h->close_position("P-AAPL", "AAPL");
        auto sw = h->switch_account("B");
        std::string err = cap.text();
        const std::string ended = "HTTP error: Session ended \xE2\x80\x94 press d, then c to log in again";
        ASSERT_FALSE(order);
        EXPECT_EQ(order.error().to_string(), ended);
        ASSERT_FALSE(cancel);
        EXPECT_EQ(cancel.error().to_string(), ended);
        ASSERT_FALSE(close);
        EXPECT_EQ(close.error().to_string(), ended);
        ASSERT_FALSE(sw);
        EXPECT_EQ(sw.error().to_string(), ended);
        EXPECT_EQ(h->account_id(), "A");
        // Each operation was sent once and ended there.
        for (auto& [route, path] : routes) EXPECT_EQ(server.requests_to(path).size(), 1u) << path;
        // Nothing was requested at "/", so no redirect was followed.
        EXPECT_TRUE(server.requests_to("/").empty());
        // The page's token is masked in the redirect's own line.
        EXPECT_EQ(err.find("page-tok-81f2"), std::string::npos) << err;
    }
}

// The fake knows accounts A and B only, so switching to C is refused.
TEST(Handle, SwitchAccountKeepsTheOldAccountWhenRefused) {
    FakeDxtrade server(json::parse(R"({"accounts": [{"id": "A"}, {"id": "B"}]})"));
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A");
    ASSERT_TRUE(h->switch_account("B"));
    EXPECT_EQ(h->account_id(), "B");
    StderrCapture cap;
    // The refused switch must leave B in place, log a 403 line naming account C, and report the
    // platform's 403.
    auto refused = h->switch_account("C");
    std::string err = cap.text();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("HTTP error: Switch rejected: HTTP 403 "))
        << refused.error().to_string();
    EXPECT_EQ(h->account_id(), "B");
    EXPECT_NE(err.find("[auth] switch_account got 403 for account C: "), std::string::npos);
    auto sw = server.requests_to("/api/accounts/switch");
    ASSERT_EQ(sw.size(), 2u);
    // The second switch request still carries the session token.
    EXPECT_EQ(sw[1].header_values("X-CSRF-Token"), std::vector<std::string>{"tok"});
}

TEST(Handle, SearchAndInstrumentAnswers) {
    struct Case {
        const char* body;
        int status;
        std::string outcome;  // "n hits" or the error text's start
    } search_cases[] = {
        {R"({})", 200, "0 hits"},
        {R"({"root": {}})", 200, "0 hits"},
        {R"({"root": null})", 200, "HTTP error: search_symbol parse error: invalid type: null"},
        {R"({"root": {"suggests": [{"id": 42, "name": "AAPL"}, {"name": "MSFT", "tickSize": 0.01}]}})", 200, "2 hits"},
        {R"({"root": {"suggests": [{"name": 5}]}})", 200, "HTTP error: search_symbol parse error: "},
        {R"({} x)", 200, "HTTP error: search_symbol parse error: [json.exception.parse_error"},
        // Read from text: a key given twice fails, a byte-order mark is no JSON, and every record
        // may come as the array of its field values (id, name, description, type, exchange, tickSize).
        {R"({"root": {"suggests": [{"name": "AAPL", "name": "MSFT"}]}})", 200,
         "HTTP error: search_symbol parse error: a key given twice"},
        {R"({"root": {}, "root": {}})", 200, "HTTP error: search_symbol parse error: a key given twice"},
        {"\xEF\xBB\xBF{}", 200, "HTTP error: search_symbol parse error: byte-order mark"},
        {R"([[[[42, "AAPL"], [null, "MSFT", null, null, null, 0.01]]]])", 200, "2 hits"},
        {R"([])", 200, "0 hits"},
        {R"({"root": [[[1, "A", "d", "t", "e", 0.5, "extra"]]]})", 200,
         "HTTP error: search_symbol parse error: invalid length 7"},
        {R"([{}, 1])", 200, "HTTP error: search_symbol parse error: invalid length 2"},
        {"nope", 503, "HTTP error: search_symbol HTTP 503 nope"},
    };
    // Each body goes through the suggest reader: an absent root or suggests gives no hits, while a
    // null root is neither object nor array and fails as "invalid type: null". In the array form
    // the outer array's first element is root, root's first is suggests, and each hit lists id,
    // name, description, type, exchange and tickSize in order, a shorter list leaving the rest
    // absent; a hit of seven values or a response array of two exceeds its record and fails with
    // "invalid length".
    for (const auto& c : search_cases) {
        json b;
        b["routes"]["GET /api/suggest/multiasset"] = {{"status", c.status}, {"body", c.body}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        // "A&B C" is sent encoded as A%26B%20C.
        auto hits = make_handle(server)->search_symbol("A&B C");
        std::string got = hits ? fmt::format("{} hits", hits->size()) : hits.error().to_string();
        EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << " -> " << got;
        // Both two-hit cases, object form and array form, must read alike: the number 42 becomes
        // the id text "42", an absent or null id gives no id, and tickSize is 0.01.
        if (hits && hits->size() == 2) {
            EXPECT_EQ((*hits)[0].id, "42");
            EXPECT_EQ((*hits)[0].symbol, "AAPL");
            EXPECT_EQ((*hits)[1].id, std::nullopt);
            EXPECT_EQ((*hits)[1].tick_size, 0.01);
        }
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path,
                  "/api/suggest/multiasset?text=A%26B%20C&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    }

    // A repeated key and a leading byte-order mark are refused, HTML fails with the JSON reader's
    // own message, and a 404 reports status and body.
    Case info_cases[] = {
        {R"({"id": 7, "symbol": "AAPL", "precision": 2})", 200, "ok"},
        {R"({"symbol": "AAPL", "symbol": "MSFT"})", 200, "HTTP error: get_instrument_info parse error: "},
        {"\xEF\xBB\xBF{\"symbol\": \"AAPL\"}", 200, "HTTP error: get_instrument_info parse error: byte-order mark"},
        {"<html>", 200, "HTTP error: get_instrument_info parse error: [json.exception.parse_error"},
        {"missing", 404, "HTTP error: get_instrument_info HTTP 404 missing"},
    };
    for (const auto& c : info_cases) {
        json b;
        b["routes"]["GET /api/instruments/info"] = {{"status", c.status}, {"body", c.body}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        // The slash in "BRK/B" is sent encoded as %2F.
        auto inst = make_handle(server)->get_instrument_info("BRK/B");
        std::string got = inst ? "ok" : inst.error().to_string();
        EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << " -> " << got;
        if (inst) {
            // The numeric id 7 is read as the text "7".
            EXPECT_EQ(inst->id, "7");
        }
        EXPECT_EQ(server.requests()[0].path,
                  "/api/instruments/info?symbol=BRK%2FB&timezoneOffset=-300&withExDividends=true");
    }
}

TEST(Handle, SubscriptionsAndHistoryBodiesAndTheyNeverFail) {
    FakeDxtrade server(json::object());
    REQUIRE_SERVER(server);
    auto h = make_handle(server);
    // An empty list still sends both requests, each with an empty array.
    EXPECT_TRUE(h->subscribe_quotes({}));
    EXPECT_TRUE(h->subscribe_quotes({"AAPL", "Q\"X"}));
    EXPECT_TRUE(h->subscribe_depth({"A", "B"}, {"C"}));
    EXPECT_TRUE(h->subscribe_timeandsale({"A"}, {}));
    // History goes after the wait, so its request is recorded last.
    h->wait_subscriptions_sent();
    EXPECT_TRUE(h->request_order_history(-1500, 1700000000000));
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& r : server.requests()) got.emplace_back(r.method + " " + r.path, r.body);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"PUT /api/instruments/subscribeInstrumentSymbols", R"({"instruments":[]})"},
        {"PUT /api/marketdata", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
        {"PUT /api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","Q\"X"]})"},
        {"PUT /api/marketdata", R"({"symbolsToAdd":["AAPL","Q\"X"],"symbolsToRemove":[]})"},
        {"PUT /api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"},{"modelFilter":"ORDER","symbol":"B"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"}],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"C"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"C"}]})"},
        {"PUT /api/timeandsale", R"({"symbolsToAdd":["A"],"symbolsToRemove":[]})"},
        {"POST /api/orders/historyToOrders?from=-1500&to=1700000000000", ""},
    };
    EXPECT_EQ(got, expected);

    // A handle whose base URL cannot be reached still reports success for subscriptions and
    // history, since their outcome is never checked.
    HandleContext c;
    c.base_url = "http://127.0.0.1:1";
    DxTradeHandle dead(std::move(c));
    EXPECT_TRUE(dead.subscribe_quotes({"A"}));
    EXPECT_TRUE(dead.subscribe_depth({"A"}, {}));
    EXPECT_TRUE(dead.request_order_history(0, 1));
    EXPECT_EQ(dead.broker_name(), "dxtrade");
}

// A platform that stopped answering holds no caller of a subscription: the requests go from the
// handle's worker in call order, and disconnect drops what was not sent yet.
TEST(Handle, SubscriptionsGoFromAWorkerInCallOrderAndDisconnectDoesNotWaitForThem) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    // In both cases the first subscription request is held, for 2 s or for 20 s.
    struct Case {
        const char* name;
        double delay_s;  // of the first request of subscribe_quotes
        bool disconnect_while_hung;
    } cases[] = {
        {"slow platform, everything arrives in order", 2.0, false},
        {"hung platform, disconnect mid-request", 20.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json b;
        b["routes"]["PUT /api/instruments/subscribeInstrumentSymbols"] = {{"delay", c.delay_s}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        auto h = make_handle(server);
        auto t0 = Clock::now();
        // All three calls only queue their requests and return at once, even while the platform
        // delays.
        EXPECT_TRUE(h->subscribe_quotes({"A"}));
        EXPECT_TRUE(h->subscribe_quotes({"B"}));
        EXPECT_TRUE(h->subscribe_timeandsale({"C"}, {}));
        EXPECT_LT(ms_since(t0), 500);
        if (!c.disconnect_while_hung) {
            h->wait_subscriptions_sent();
            std::vector<std::pair<std::string, std::string>> got;
            for (auto& r : server.requests()) got.emplace_back(r.path, r.body);
            std::vector<std::pair<std::string, std::string>> expected = {
                {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["A"]})"},
                {"/api/marketdata", R"({"symbolsToAdd":["A"],"symbolsToRemove":[]})"},
                {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["B"]})"},
                {"/api/marketdata", R"({"symbolsToAdd":["B"],"symbolsToRemove":[]})"},
                {"/api/timeandsale", R"({"symbolsToAdd":["C"],"symbolsToRemove":[]})"},
            };
            EXPECT_EQ(got, expected);
            EXPECT_GE(ms_since(t0), 4000);  // the two delayed requests went one after the other
            continue;
        }
        // Polls for up to 5 s until the held request reaches the fake, so disconnect really
        // happens mid-request.
        while (server.requests().empty() && ms_since(t0) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(server.requests().size(), 1u);
        auto t1 = Clock::now();
        // disconnect returns within 200 ms although the request is still held.
        h->disconnect();
        EXPECT_LT(ms_since(t1), 200);
        EXPECT_TRUE(h->subscribe_quotes({"D"}));  // after the end: nothing is sent
        // Returns once the abandoned request has come back, since disconnect cleared the queue.
        h->wait_subscriptions_sent();
        h.reset();  // joins the worker: the hung request was abandoned, not waited out
        EXPECT_LT(ms_since(t1), 3000);
        // Only the hung request ever reached the fake: the queued rest and the later D were never
        // sent.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The subscriptions have a connection of their own: a platform that holds them unanswered still
// answers the trader's orders, cancels, closes and switches at once.
TEST(Handle, NothingTheTraderSendsWaitsBehindASubscription) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    // The subscription request is held for 20 s, far longer than the operations below may take.
    json b = json::parse(R"({"accounts": [{"id": "A"}, {"id": "B"}]})");
    b["routes"]["PUT /api/instruments/subscribeInstrumentSymbols"] = {{"delay", 20}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A");
    EXPECT_TRUE(h->subscribe_quotes({"AAPL"}));
    auto t0 = Clock::now();
    // Waits until the subscription is in flight, so the operations below run while it is held.
    while (server.requests_to("/api/instruments/subscribeInstrumentSymbols").empty() && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server.requests_to("/api/instruments/subscribeInstrumentSymbols").size(), 1u);

    StderrCapture cap;
    auto t1 = Clock::now();
    // Order, cancel, close and switch all go on the handle's other connection and finish well
    // within 3 s.
    auto placed = h->place_order("AAPL", "BUY", "LIMIT", 5, 10.0, {}, "DAY", {}, {});
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_TRUE(h->cancel_order("A", "1000")) << "cancel";
    EXPECT_TRUE(h->close_position("P1", "AAPL")) << "close";
    EXPECT_TRUE(h->switch_account("B")) << "switch";
    EXPECT_LT(ms_since(t1), 3000);
    (void)cap.text();
    EXPECT_EQ(server.requests_to("/api/prospectiveMetrics/orders/single").size(), 1u);
    EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
    // The subscription is still held, and the second request of the pair waits behind it.
    EXPECT_TRUE(server.requests_to("/api/marketdata").empty());
    // Abandons the held subscription, so the test need not wait out its 20 s.
    h->disconnect();
}

// A platform that answers nothing: the pre-check gives up after its own bound (not after the
// subscriptions queued before it), and the order is never sent afterwards.
TEST(Handle, APlatformThatAnswersNothingStopsTheOrderWithinThePreChecksBound) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    json b;
    // Every route is delayed 3 s, three times the handle's 1 s time-out, so no request is answered
    // in time.
    for (const char* route : {"PUT /api/instruments/subscribeInstrumentSymbols", "PUT /api/marketdata",
                              "POST /api/prospectiveMetrics/orders/single", "POST /api/orders/single"})
        b["routes"][route] = {{"delay", 3}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A", "t", "k", {}, std::chrono::milliseconds(1000));
    EXPECT_TRUE(h->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(h->subscribe_quotes({"MSFT"}));
    auto t0 = Clock::now();
    // The first subscription is already in flight when the order starts.
    while (server.requests_to("/api/instruments/subscribeInstrumentSymbols").empty() && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    StderrCapture cap;
    auto t1 = Clock::now();
    auto stalled = h->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    auto took = ms_since(t1);
    (void)cap.text();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().to_string(), "HTTP error: Order not sent: no answer to the pre-check within 1 s");
    // Behind the subscription's own 1-s request it would have taken two bounds or more.
    EXPECT_GE(took, 900);
    // Under 1.7 s: the pre-check was bounded by its own time-out alone.
    EXPECT_LT(took, 1700);
    // Past every delay of the platform: still no order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // Once every delay has passed, there is still one pre-check and no order: the stopped order is
    // not sent later.
    EXPECT_EQ(server.requests_to("/api/prospectiveMetrics/orders/single").size(), 1u);
    EXPECT_TRUE(server.requests_to("/api/orders/single").empty());
    h->disconnect();
}

// The two connections carry one session: a cookie the platform sets on either is what both send,
// in the jar's header and in the agent's own.
TEST(Handle, BothConnectionsSendTheCookiesEitherOneWasGiven) {
    json b = json::parse(R"({"routes": {
        "GET /login": {"status": 200, "headers": [["Set-Cookie", "SESSION=old-value; Path=/"]]},
        "PUT /api/marketdata": {"status": 200, "headers": [["Set-Cookie", "SESSION=new-value; Path=/"]]},
        "POST /api/orders/single": {"status": 200, "body": "{}", "headers": [["Set-Cookie", "ORDER=from-order; Path=/"]]}}})");
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A");
    StderrCapture cap;
    // The login's cookie, taken on the order connection.
    ASSERT_TRUE(h->http_send_logged("GET", server.base_url() + "/login", ""));
    // The platform renews the session on the subscription connection...
    EXPECT_TRUE(h->subscribe_quotes({"AAPL"}));
    h->wait_subscriptions_sent();
    // ...and sets another on the order connection.
    ASSERT_TRUE(h->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
    EXPECT_TRUE(h->subscribe_quotes({"MSFT"}));
    h->wait_subscriptions_sent();
    (void)cap.text();
    // SESSION from the subscription connection replaced the login's value in the jar, and ORDER
    // from the order connection joined it, listed in name order.
    EXPECT_EQ(h->cookie_header(), "ORDER=from-order; SESSION=new-value");

    // Joins every Cookie header of a request, each in brackets, so the test can see how many were
    // sent and what each held.
    auto cookies_of = [](const RecordedRequest& r) {
        std::string all;
        for (const auto& v : r.header_values("Cookie")) all += "[" + v + "]";
        return all;
    };
    // The subscription pair before the order: the login's session, in both headers.
    auto first_pair = server.requests_to("/api/instruments/subscribeInstrumentSymbols");
    ASSERT_EQ(first_pair.size(), 2u);
    // Two Cookie headers, the jar's and the agent's own, both holding the login's session.
    EXPECT_EQ(cookies_of(first_pair[0]), "[SESSION=old-value][SESSION=old-value]");
    // The order after the renewal sends the new session only; the subscriptions after the order
    // send the order's cookie too.
    auto orders = server.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 1u);
    // The order sends the renewed session in both headers, so a cookie set on the subscription
    // connection reached the order connection.
    EXPECT_EQ(cookies_of(orders[0]), "[SESSION=new-value][SESSION=new-value]");
    auto second = server.requests_to("/api/marketdata");
    ASSERT_EQ(second.size(), 2u);
    // After the order both Cookie headers name both cookies, and the old session value is gone
    // from both.
    for (const std::string& c : {std::string("ORDER=from-order"), std::string("SESSION=new-value")}) {
        for (const auto& v : second[1].header_values("Cookie")) EXPECT_NE(v.find(c), std::string::npos) << v;
    }
    EXPECT_EQ(second[1].header_values("Cookie").size(), 2u);
    EXPECT_EQ(cookies_of(second[1]).find("old-value"), std::string::npos) << cookies_of(second[1]);
}

TEST(Handle, ShortLocates) {
    struct Case {
        const char* body;
        int status;
        std::optional<std::string> error;
    } cases[] = {
        {"{}", 200, std::nullopt},
        {"plain text", 200, std::nullopt},
        {R"({"status":"failed"})", 200, std::nullopt},
        {R"({"status":"FAILED"})", 200, "REJECTED: Short locate for GME rejected by broker (unknown error)"},
        {R"({"status":"ERROR","message":""})", 200, "REJECTED: Short locate for GME rejected by broker ()"},
        {R"({"message":"no shares"})", 422, "REJECTED: Short locate for GME rejected by broker (no shares)"},
        {"<html>", 422, "Short locate issue failed: HTTP 422"},
        // A step asks the platform to act, like an order.
        {"<html>login</html>", 302,
         "Short locate issue failed: Session ended \xE2\x80\x94 press d, then c to log in again"},
        {"<html>", 502,
         "Short locate issue state unknown (HTTP 502 Bad Gateway) \xE2\x80\x94 check the short locates before sending "
         "again"},
    };
    // In these rows a 200 answer fails when its status is exactly FAILED or ERROR, with the
    // message in brackets or "unknown error" when there is none, while plain text or lower-case
    // "failed" counts as success. A 422 with a JSON message is a broker rejection, a 422 without
    // one reports the bare status, a 302 means the session ended, and a 502 leaves the issue's
    // state unknown, pointing at the short locates.
    for (const auto& c : cases) {
        json b;
        b["routes"]["POST /api/shortlocate/issue"] = {{"status", c.status}, {"body", c.body}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        StderrCapture cap;
        // With no account, the query still carries accountId, with an empty value.
        auto r = make_handle(server, std::nullopt)->request_short_locate("GME", 300);
        std::string err = cap.text();
        if (c.error) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text(), *c.error);
        } else {
            EXPECT_TRUE(r) << c.body << " " << r.error().to_string();
        }
        EXPECT_EQ(server.requests()[0].path, "/api/shortlocate/issue?accountId=&symbol=GME&quantity=300");
        EXPECT_NE(err.find("] [sls] POST " + server.base_url() +
                           "/api/shortlocate/issue?accountId=&symbol=GME&quantity=300 (issue)\n"),
                  std::string::npos);
        EXPECT_NE(err.find(fmt::format("] [sls] issue response ({}): ", c.status)), std::string::npos);
        EXPECT_NE(err.find("] [sls] Cookie keys: [\"\"] (len=0)\n"), std::string::npos);
        // The "REJECTED by server" line appears exactly for the 200 answers that failed, not for
        // refusals carried by the status.
        EXPECT_EQ(err.find("REJECTED by server") != std::string::npos, c.status == 200 && c.error.has_value()) << err;
    }

    FakeDxtrade server(json::parse(R"({"routes": {
        "POST /api/shortlocate/accept": {"status": 200, "body": "{\"status\":\"ERROR\",\"message\":\"expired\"}"},
        "POST /api/shortlocate/decline": {"status": 500, "body": "{\"error\":\"x\"}"}}})"));
    REQUIRE_SERVER(server);
    auto h = make_handle(server, "A/1");
    auto acc = h->accept_short_locate("L 1");
    ASSERT_FALSE(acc);
    // accept turns an ERROR status into a rejection carrying the message.
    EXPECT_EQ(acc.error().text(), "Short locate accept rejected: expired");
    auto dec = h->decline_short_locate("L2");
    ASSERT_FALSE(dec);
    // decline reads a 500's error field and names the locate id in the text.
    EXPECT_EQ(dec.error().text(), "REJECTED: Short locate decline (L2) rejected by broker (x)");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // accept and decline name the locate with different query keys, and both encode their values:
    // "A/1" becomes A%2F1 and "L 1" becomes L%201.
    EXPECT_EQ(reqs[0].path, "/api/shortlocate/accept?accountId=A%2F1&shortLocateOrderId=L%201");
    EXPECT_EQ(reqs[1].path, "/api/shortlocate/decline?accountId=A%2F1&locateId=L2");

    HandleContext c;
    c.base_url = "http://127.0.0.1:1";
    StderrCapture cap;
    // Nothing listens at the address, so decline fails with the connection error and writes a
    // network failure line.
    auto net = DxTradeHandle(std::move(c)).decline_short_locate("X");
    std::string err = cap.text();
    ASSERT_FALSE(net);
    EXPECT_TRUE(net.error().text().starts_with("Short locate decline failed: Failed to connect")) << net.error().text();
    EXPECT_NE(err.find("[sls] decline FAILED (network): Failed to connect"), std::string::npos);
}

}  // namespace
}  // namespace kelvix::dxtrade
