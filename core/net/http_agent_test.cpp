/*
 * Exercises HttpAgent against FakeDxtrade servers driven by a JSON routes table, where each route
 * can set a status, body, headers, delay, gzip or a dropped connection. Each test sends requests
 * through an agent and then checks two things: the HttpResult it returned, and what the server
 * recorded (methods, bodies, header order, the peer port of each request). TLS tests point
 * SSL_CERT_FILE at the fake server's CA only while the agent is being constructed, since the agent
 * takes its trust then. The last tests call http_consume_logged and url_encode with no server,
 * reading the wire log from captured stderr.
 */
#include "core/net/http_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>

#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace kelvix::net {
namespace {

using nlohmann::json;
using testing::FakeDxtrade;
using testing::StderrCapture;

// Stops the test when the fake server could not start, showing its error; GTEST_FAIL returns from
// the enclosing function, so the macro only works in functions returning void, such as test
// bodies.
#define REQUIRE_SERVER(s) \
    if (!(s).ready()) GTEST_FAIL() << "fake DXtrade server: " << (s).error()

// Sends one header list with all four methods and checks three things: the list arrives in order
// with empty values kept, the default user agent and encodings are present, and no Expect header
// goes out. It also checks the body rules: GET and DELETE drop a given body, while POST without
// one sends Content-Length 0.
TEST(HttpAgent, SendsHeadersInOrderEmptyValuesAndBodiesByMethod) {
    FakeDxtrade server(json::parse(R"({"routes": {"GET /echo": {"status": 200, "body": "ok"},
        "POST /echo": {"status": 200, "body": "ok"}, "PUT /echo": {"status": 200, "body": "ok"},
        "DELETE /echo": {"status": 200, "body": "ok"}}})"));
    REQUIRE_SERVER(server);
    HttpAgent agent;
    std::string url = server.base_url() + "/echo";
    // The empty Cookie and X-Empty values check that an empty value is sent as an empty header,
    // not dropped.
    wire::HeaderList headers = {{"X-First", "1"}, {"X-Empty", ""}, {"Cookie", ""}, {"X-Last", "z"}};
    // The body given to GET is not sent; the checks on reqs[0] confirm an empty body and no
    // Content-Length.
    ASSERT_TRUE(agent.send({"GET", url, headers, std::string("ignored")}));
    ASSERT_TRUE(agent.send({"POST", url, headers, std::nullopt}));
    ASSERT_TRUE(agent.send({"PUT", url, headers, std::string("{\"a\":1}")}));
    ASSERT_TRUE(agent.send({"DELETE", url, headers, std::string("ignored")}));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        auto names = r.header_names();
        std::vector<std::string> ours;
        for (auto& n : names)
            if (n.starts_with("X-") || n == "Cookie") ours.push_back(n);
        EXPECT_EQ(ours, (std::vector<std::string>{"X-First", "X-Empty", "Cookie", "X-Last"})) << r.method;
        EXPECT_EQ(r.header_values("X-Empty"), std::vector<std::string>{""});
        EXPECT_EQ(r.header_values("User-Agent"), std::vector<std::string>{std::string(kUserAgent)});
        EXPECT_EQ(r.header_values("Accept-Encoding"), std::vector<std::string>{"gzip, deflate, br, zstd"});
        EXPECT_TRUE(r.header_values("Expect").empty());
    }
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_TRUE(reqs[0].header_values("Content-Length").empty());
    // A POST whose body is absent still announces a length, here zero.
    EXPECT_EQ(reqs[1].header_values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].body, "{\"a\":1}");
    EXPECT_EQ(reqs[3].method, "DELETE");
    EXPECT_EQ(reqs[3].body, "");
}

// Checks four things: a 404 comes back as a response with its body, and a followed redirect keeps
// only the final response's headers but feeds its cookie to the store. A self-redirect loop fails
// once the five-redirect limit runs out, and a gzip body arrives decoded.
TEST(HttpAgent, ErrorStatusesKeepBodyAndRedirectsKeepOnlyFinalHeaders) {
    json behaviour = json::parse(R"({"routes": {
        "GET /missing": {"status": 404, "body": "nope", "headers": [["Set-Cookie", "m=1"]]},
        "GET /hop": {"status": 302, "headers": [["Location", "/landing"], ["Set-Cookie", "hop=1; Path=/"]]},
        "GET /landing": {"status": 200, "body": "landed", "headers": [["Set-Cookie", "final=2"]]},
        "GET /loop": {"status": 302, "headers": [["Location", "/loop"]]},
        "GET /zip": {"status": 200, "gzip": true}}})");
    // The long body is set after parsing so the gzip route carries 3000 bytes without writing them
    // into the JSON text.
    behaviour["routes"]["GET /zip"]["body"] = std::string(3000, 'g');
    FakeDxtrade server(behaviour);
    REQUIRE_SERVER(server);
    HttpAgent agent;
    auto r = agent.send({"GET", server.base_url() + "/missing", {}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "nope");
    // With no redirect, the effective URL is the one requested.
    EXPECT_EQ(r->url, server.base_url() + "/missing");

    r = agent.send({"GET", server.base_url() + "/hop", {}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, server.base_url() + "/landing");
    int set_cookies = 0;
    // Exactly one Set-Cookie with the landing's value shows that the hop's own Set-Cookie was not
    // merged into the final headers.
    for (auto& [n, v] : r->headers)
        if (n == "Set-Cookie") {
            ++set_cookies;
            EXPECT_EQ(v, "final=2");
        }
    EXPECT_EQ(set_cookies, 1);
    // The agent's own cookie store took the redirect's cookie and sent it on.
    auto landing = server.requests_to("/landing");
    ASSERT_EQ(landing.size(), 1u);
    ASSERT_EQ(landing[0].header_values("Cookie").size(), 1u);
    EXPECT_NE(landing[0].header_values("Cookie")[0].find("hop=1"), std::string::npos);

    auto loop = agent.send({"GET", server.base_url() + "/loop", {}, std::nullopt});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpFailure::Kind::Transport);
    // Six requests are the first one plus five followed hops; the sixth Location exceeds the
    // limit, which fails as Transport rather than RefusedRedirect.
    EXPECT_EQ(server.requests_to("/loop").size(), 6u);  // the first try and five redirects

    auto zip = agent.send({"GET", server.base_url() + "/zip", {}, std::nullopt});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->body, std::string(3000, 'g'));
}

// A login answered with a redirect must not carry the password and the session cookie to
// another origin. "Another machine" is a second loopback address: whatever reached it is
// recorded there.
TEST(HttpAgent, FollowsRedirectsOnlyWithinTheRequestsOrigin) {
    // Each case describes where a cross-origin Location points and where a server listens to catch
    // anything that follows it.
    struct Case {
        const char* name;
        bool tls;                    // the login server speaks https
        const char* location;        // "{port}": the login server's own port
        const char* capture_host;    // where a followed redirect would land, or "" when on the login server
        bool capture_on_login_port;  // the capture listens on the login server's port number
    };
    // Each case changes exactly one part of the origin: the host, the port, or the scheme.
    const Case cases[] = {
        {"another host, same port", false, "http://127.0.0.2:{port}/api/auth/login?next=%2Fhome", "127.0.0.2", true},
        {"same host, another port", false, "http://127.0.0.1:{capture}/api/auth/login?next=x", "127.0.0.1", false},
        // Same host and port: only the scheme drops to clear text.
        {"https to http", true, "http://127.0.0.1:{port}/api/auth/login?next=x", "", false},
    };
    const std::string login_body = R"({"username":"alice","password":"s3cret"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeDxtrade> capture;
        // A capture on its own port starts first so its port can be written into the Location; one
        // sharing the login port must wait until the login server has a port.
        if (*c.capture_host && !c.capture_on_login_port) {
            capture = std::make_unique<FakeDxtrade>(json::object(), FakeDxtrade::Options{.host = c.capture_host});
            REQUIRE_SERVER(*capture);
        }
        std::string location = c.location;
        if (auto at = location.find("{capture}"); at != std::string::npos)
            location.replace(at, 9, std::to_string(capture->port()));
        json behaviour;
        behaviour["routes"]["POST /api/auth/login"] = {{"status", 307},
                                                       {"headers", json::array({json::array({"Location", location})})}};
        FakeDxtrade login(behaviour, {.tls = c.tls});
        REQUIRE_SERVER(login);
        if (c.capture_on_login_port) {
            capture = std::make_unique<FakeDxtrade>(json::object(),
                                                    FakeDxtrade::Options{.host = c.capture_host, .port = login.port()});
            REQUIRE_SERVER(*capture);
        }
        const char* old = std::getenv("SSL_CERT_FILE");
        std::string saved = old ? old : "";
        // The variable is set only around the agent's construction and restored at once, which is
        // enough for the TLS handshake that follows.
        if (c.tls) setenv("SSL_CERT_FILE", login.ca_file().c_str(), 1);
        HttpAgent agent;
        if (c.tls) old ? setenv("SSL_CERT_FILE", saved.c_str(), 1) : unsetenv("SSL_CERT_FILE");

        auto r = agent.send({"POST",
                             login.base_url() + "/api/auth/login",
                             {{"Content-Type", std::string(kJsonContentType)}, {"Cookie", "SESSION=abc"}},
                             login_body});
        ASSERT_FALSE(r);
        std::string shown = location.substr(0, location.find('?'));
        if (auto at = shown.find("{port}"); at != std::string::npos) shown.replace(at, 6, std::to_string(login.port()));
        EXPECT_EQ(r.error().kind, HttpFailure::Kind::RefusedRedirect);
        EXPECT_EQ(r.error().to_error().to_string(), "HTTP error: Refused redirect to " + shown);
        // One recorded login request and an empty capture show that the body and cookie went
        // nowhere else.
        EXPECT_EQ(login.requests().size(), 1u);
        if (capture) {
            EXPECT_TRUE(capture->requests().empty());
        }
    }
}

// Within the origin, 307 repeats the POST with its body, 303 and 302 turn it into a GET, and the
// time-out covers the whole chain.
TEST(HttpAgent, SameOriginRedirectsKeepTheirMeaning) {
    FakeDxtrade server(json::parse(R"({"routes": {
        "POST /temp": {"status": 307, "headers": [["Location", "/landing"]]},
        "POST /see": {"status": 303, "headers": [["Location", "http://127.0.0.1:{port}/landing"]]},
        "POST /found": {"status": 302, "headers": [["Location", "/landing"]]},
        "POST /landing": {"status": 200, "body": "posted"}, "GET /landing": {"status": 200, "body": "got"},
        "GET /slow-hop": {"status": 302, "delay": 0.3, "headers": [["Location", "/slow-hop"]]}}})"));
    REQUIRE_SERVER(server);
    HttpAgent agent;
    struct Case {
        const char* path;
        const char* body;
        const char* landing_method;
    };
    for (const Case& c : {Case{"/temp", "posted", "POST"}, Case{"/see", "got", "GET"}, Case{"/found", "got", "GET"}}) {
        SCOPED_TRACE(c.path);
        // Clearing the record makes requests_to("/landing") count only this case's landing.
        server.clear_record();
        auto r = agent.send({"POST", server.base_url() + c.path, {}, std::string("{\"a\":1}")});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->url, server.base_url() + "/landing");
        auto landing = server.requests_to("/landing");
        ASSERT_EQ(landing.size(), 1u);
        EXPECT_EQ(landing[0].method, c.landing_method);
        // A POST carried through a 307 keeps its body, while a GET from 302 or 303 arrives with
        // none.
        EXPECT_EQ(landing[0].body, std::string(c.landing_method) == "POST" ? "{\"a\":1}" : "");
    }

    // Five hops of 0.3 s each do not fit a second.
    HttpAgent quick(HttpAgent::Options{std::chrono::milliseconds(1000)});
    // With a 1000 ms limit and 300 ms per hop, the fourth request is still in flight when time
    // runs out, so at most four are recorded and the failure is Timeout, not the redirect limit.
    auto slow = quick.send({"GET", server.base_url() + "/slow-hop", {}, std::nullopt});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpFailure::Kind::Timeout);
    EXPECT_LE(server.requests_to("/slow-hop").size(), 4u);
}

// libcurl sends a request again when a reused connection ends without a byte of answer, whatever
// the method: an order the platform carried out before it dropped the connection would be placed
// twice. A request sent at most once leaves once, and its caller learns that the answer is missing.
TEST(HttpAgent, ARequestSentAtMostOnceIsNeverSentAgain) {
    // A "drop" route makes the server close the connection without a byte of answer.
    FakeDxtrade server(json::parse(R"({"routes": {"GET /warm": {"status": 200, "body": "ok"},
        "POST /drop": {"drop": true}, "DELETE /drop": {"drop": true}}})"));
    REQUIRE_SERVER(server);
    const std::string warm = server.base_url() + "/warm", drop = server.base_url() + "/drop";
    // Counts only the /drop requests of one method, so the warm-up GETs to /warm do not count.
    auto sends_of = [&](const char* method) {
        std::size_t n = 0;
        for (const auto& r : server.requests_to("/drop")) n += r.method == method;
        return n;
    };
    HttpAgent agent;

    // The peer behaviour the guard is for: a repeatable POST on a reused connection goes twice.
    ASSERT_TRUE(agent.send({"GET", warm, {}, std::nullopt}));
    // The warm GET left an open connection; the repeatable POST on it is dropped, resent by
    // libcurl on a new connection, dropped again, and fails as Transport with two copies recorded.
    auto twice = agent.send({"POST", drop, {}, std::string("{\"order\":1}")});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(sends_of("POST"), 2u);

    struct Case {
        const char* name;
        const char* method;
        bool reused;  // a request on this agent's open connection first
    };
    for (const Case& c : {Case{"POST on a reused connection", "POST", true},
                          Case{"DELETE (no body) on a reused connection", "DELETE", true},
                          Case{"POST on a fresh connection", "POST", false}}) {
        SCOPED_TRACE(c.name);
        server.clear_record();
        // A fresh agent per case makes `reused` decide whether an open connection exists before
        // the request.
        HttpAgent a;
        if (c.reused) {
            ASSERT_TRUE(a.send({"GET", warm, {}, std::nullopt}));
        }
        HttpRequest once{c.method, drop, {}, std::string("{\"order\":1}"), Delivery::AtMostOnce};
        auto r = a.send(once);
        ASSERT_FALSE(r);
        // NoAnswer is reported whether or not the connection was reused, since in each case the
        // request reached a connection and no answer came back.
        EXPECT_EQ(r.error().kind, HttpFailure::Kind::NoAnswer) << r.error().text;
        EXPECT_EQ(sends_of(c.method), 1u);
        // The agent goes on working on a new connection.
        auto after = a.send({"GET", warm, {}, std::nullopt});
        ASSERT_TRUE(after) << after.error().text;
        EXPECT_EQ(after->body, "ok");
        // The count still being one after the next request shows that the dropped request was not
        // sent later on the new connection.
        EXPECT_EQ(sends_of(c.method), 1u);
    }

    // Answered, such requests keep the connection they came on: no order waits for a new one.
    FakeDxtrade answering(json::object());
    REQUIRE_SERVER(answering);
    HttpAgent kept;
    for (const char* path : {"/api/prospectiveMetrics/orders/single", "/api/orders/single", "/api/orders/single"})
        ASSERT_TRUE(kept.send({"POST", answering.base_url() + path, {}, std::string("{}"), Delivery::AtMostOnce}));
    auto sent = answering.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].peer_port, 0);
    // The same peer port on all three requests means they shared one connection, so an answered
    // at-most-once request does not close it.
    EXPECT_EQ(sent[1].peer_port, sent[0].peer_port);
    EXPECT_EQ(sent[2].peer_port, sent[0].peer_port);

    // A request that never reached a connection is known not to have been carried out.
    auto refused = agent.send({"POST", "http://127.0.0.1:1/x", {}, std::string("{}"), Delivery::AtMostOnce});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Transport);
}

// A redirect to a request sent at most once is its answer: nothing is followed, so no page of the
// redirect's target reads as the request's answer.
TEST(HttpAgent, ARequestSentAtMostOnceFollowsNoRedirect) {
    FakeDxtrade server(json::parse(R"({"routes": {
        "POST /found": {"status": 302, "body": "<html>moved</html>", "headers": [["Location", "/"]]},
        "POST /see": {"status": 303, "headers": [["Location", "/"]]},
        "DELETE /temp": {"status": 307, "headers": [["Location", "/api/orders/cancel"]]},
        "POST /perm": {"status": 308, "headers": [["Location", "/"]]}}})"));
    REQUIRE_SERVER(server);
    HttpAgent agent;
    // Covers all four redirect statuses and both methods: each comes back as the response itself,
    // with its own status and the requested URL, after a single recorded request.
    for (auto [method, path, status] : {std::tuple{"POST", "/found", 302}, std::tuple{"POST", "/see", 303},
                                        std::tuple{"DELETE", "/temp", 307}, std::tuple{"POST", "/perm", 308}}) {
        SCOPED_TRACE(path);
        server.clear_record();
        auto r = agent.send({method, server.base_url() + path, {}, std::string("{}"), Delivery::AtMostOnce});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, status);
        EXPECT_TRUE(is_redirect(r->status));
        EXPECT_EQ(r->url, server.base_url() + path);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_FALSE(is_redirect(200));
    // 304 is a 3xx status but not in the redirect set.
    EXPECT_FALSE(is_redirect(304));
}

// Each bad value is refused before anything is sent, and the failure names the header. A TAB
// inside a value is still allowed.
TEST(HttpAgent, RefusesHeaderValuesThatCouldSplitTheRequest) {
    FakeDxtrade server(json::object());
    REQUIRE_SERVER(server);
    HttpAgent agent;
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3), "del\x7f", "bell\x07"}) {
        auto r = agent.send({"GET", server.base_url() + "/", {{"Accept", "*/*"}, {"X-CSRF-Token", bad}}, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpFailure::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_error().to_string(), "HTTP error: invalid header value for X-CSRF-Token");
    }
    // No request reached the server for any of the refused values.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(agent.send({"GET", server.base_url() + "/", {{"X-Tab", "a\tb"}}, std::nullopt}));
}

// Two agents of one session: one cookie store, two connections.
TEST(HttpAgent, SiblingsShareTheCookieStoreButNotTheConnection) {
    // /set-b replaces cookie a and adds b, so the later echoes show whether both agents see one
    // store; /hold keeps a request open for three seconds.
    json behaviour = json::parse(R"({"routes": {
        "GET /set-a": {"status": 200, "headers": [["Set-Cookie", "a=1; Path=/"]]},
        "GET /set-b": {"status": 200, "headers": [["Set-Cookie", "b=2; Path=/"], ["Set-Cookie", "a=3; Path=/"]]},
        "GET /echo": {"status": 200, "body": "ok"},
        "GET /hold": {"status": 200, "delay": 3}}})");
    FakeDxtrade server(behaviour);
    REQUIRE_SERVER(server);
    auto first = std::make_shared<HttpAgent>(HttpAgent::Options{std::chrono::milliseconds(5000)});
    auto second = first->sibling();
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(second->timeout(), std::chrono::milliseconds(5000));
    auto get = [&](HttpAgent& a, const char* path) {
        return a.send({"GET", server.base_url() + path, {}, std::nullopt});
    };
    auto cookie_of_last_echo = [&] {
        auto echoes = server.requests_to("/echo");
        return echoes.empty() || echoes.back().header_values("Cookie").empty()
                   ? std::string()
                   : echoes.back().header_values("Cookie")[0];
    };

    ASSERT_TRUE(get(*first, "/set-a"));
    ASSERT_TRUE(get(*second, "/echo"));
    EXPECT_EQ(cookie_of_last_echo(), "a=1");
    ASSERT_TRUE(get(*second, "/set-b"));
    ASSERT_TRUE(get(*first, "/echo"));
    std::string both = cookie_of_last_echo();
    // The order of cookies within the Cookie header is not fixed, so both orders are accepted.
    EXPECT_TRUE(both == "a=3; b=2" || both == "b=2; a=3") << both;

    // A request held on one does not hold the other's.
    using Clock = std::chrono::steady_clock;
    // The polling waits, up to five seconds, until the server has recorded /hold, so the second
    // agent's request is timed only while the first is held.
    std::thread held([&] { EXPECT_TRUE(get(*first, "/hold")); });
    auto t0 = Clock::now();
    while (server.requests_to("/hold").empty() && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t1 = Clock::now();
    EXPECT_TRUE(get(*second, "/echo"));
    // Finishing well under the three-second hold shows the sibling does not wait behind the first
    // agent's handle.
    EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(1500));
    held.join();

    // Abandoning one leaves the other working, and the store outlives the agent that made it.
    second->abandon();
    auto closed = get(*second, "/echo");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "HTTP client closed");
    // The third sibling is made before the first agent is released, so it holds the shared store,
    // and its cookies remain after the agent that created them is gone.
    auto third = first->sibling();
    first.reset();
    ASSERT_TRUE(get(*third, "/echo"));
    both = cookie_of_last_echo();
    EXPECT_TRUE(both == "a=3; b=2" || both == "b=2; a=3") << both;
}

TEST(HttpAgent, TransportFailures) {
    FakeDxtrade server(json::parse(R"({"routes": {"GET /slow": {"status": 200, "delay": 3}}})"));
    REQUIRE_SERVER(server);
    // A 500 ms limit against a three-second delay fails as Timeout.
    HttpAgent quick(HttpAgent::Options{std::chrono::milliseconds(500)});
    auto slow = quick.send({"GET", server.base_url() + "/slow", {}, std::nullopt});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpFailure::Kind::Timeout);

    HttpAgent agent;
    // A file URL is a scheme outside http and https; it fails as Transport, not InvalidRequest.
    auto file = agent.send({"GET", "file:///etc/passwd", {}, std::nullopt});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, HttpFailure::Kind::Transport);

    auto closed = agent.send({"GET", "http://127.0.0.1:1/", {}, std::nullopt});
    ASSERT_FALSE(closed);
    // The failure text of a refused connection names the host it tried.
    EXPECT_NE(closed.error().text.find("127.0.0.1"), std::string::npos) << closed.error().text;
}

// A CA file that does not exist makes certificate verification fail; pointing SSL_CERT_FILE at the
// fake server's CA before constructing the agent makes it succeed.
TEST(HttpAgent, TlsTrustsTheTestCaOnlyThroughSslCertFile) {
    FakeDxtrade server(json::object(), {.tls = true});
    REQUIRE_SERVER(server);
    const char* old = std::getenv("SSL_CERT_FILE");
    std::string saved = old ? old : "";
    setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
    {
        // The untrusted agent lives in its own scope so it is gone before the variable changes.
        HttpAgent untrusted;
        EXPECT_FALSE(untrusted.send({"GET", server.base_url() + "/", {}, std::nullopt}));
    }
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    HttpAgent trusted;
    auto r = trusted.send({"GET", server.base_url() + "/", {}, std::nullopt});
    if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
}

// Header names come back lower-cased, with each duplicate kept in received order, and Set-Cookie
// values are masked in the log line. A body that is not valid UTF-8 comes back empty and is logged
// as empty text.
TEST(HttpAgent, ConsumeLogsOneEntryPerHeaderLowerCasedAndDropsUnreadableBodies) {
    HttpResponse resp;
    resp.status = 201;
    resp.headers = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"SET-COOKIE", "b=2"}};
    resp.body = "fine";
    // The capture starts before both calls, so both log lines end up in one text.
    StderrCapture cap;
    ConsumedResponse c = http_consume_logged(resp);
    // The lone 0xFF byte makes the body invalid UTF-8.
    resp.body = "bad\xff";
    ConsumedResponse c2 = http_consume_logged(resp);
    std::string err = cap.text();
    EXPECT_EQ(c.headers,
              (wire::HeaderList{{"set-cookie", "a=1"}, {"content-type", "text/plain"}, {"set-cookie", "b=2"}}));
    EXPECT_EQ(c.status, 201);
    EXPECT_EQ(c.body, "fine");
    EXPECT_EQ(c2.body, "");
    EXPECT_NE(err.find("] [wire/http-rx] status=201 headers=[set-cookie=\"<masked>\", content-type=\"text/plain\", "
                       "set-cookie=\"<masked>\"] text=\"fine\"\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("text=\"\"\n"), std::string::npos);
}

// The line of a body that hands out a secret masks it there; the caller still gets the body whole.
TEST(HttpAgent, ConsumeMasksTheBodysOwnSecretsInItsLineOnly) {
    HttpResponse resp;
    resp.status = 200;
    resp.body = "token=abc123;";
    StderrCapture cap;
    ConsumedResponse c = http_consume_logged(
        resp, [](std::string_view body) { return std::vector<std::string>{std::string(body.substr(6, 6))}; });
    std::string err = cap.text();
    EXPECT_EQ(c.body, "token=abc123;");
    EXPECT_NE(err.find("] [wire/http-rx] status=200 headers=[] text=\"token=<masked>;\"\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("abc123"), std::string::npos) << err;
}

TEST(HttpAgent, UrlEncode) {
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    // A space becomes %20, not '+', and each byte of a multi-byte character is encoded on its own:
    // é is the two bytes C3 A9.
    EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(url_encode(""), "");
}

}  // namespace
}  // namespace kelvix::net
