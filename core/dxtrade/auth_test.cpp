/*
 * Tests the login helpers against a fake platform server on loopback: the cookie jar's merge
 * rules, the CSRF scrape, the exact header lists of the start page, login and switch requests, and
 * what reaches standard error. Each network test builds its own FakeDxtrade from a JSON script
 * (routes, cookies, accounts, credentials), then runs preflight, login and switch_account in the
 * connect sequence's order and inspects the requests the server recorded. StderrCapture collects
 * the wire and auth lines, so tests can check which lines were written and that registered secrets
 * appear only as "<masked>".
 */
#include "core/dxtrade/auth.h"

#include <gtest/gtest.h>

#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace kelvix::dxtrade {
namespace {

using nlohmann::json;
using testing::FakeDxtrade;
using testing::RecordedRequest;
using testing::StderrCapture;

// Fails the test and returns from it when the fake server could not start, printing the server's
// own error instead of letting later requests fail on an unreachable URL.
#define REQUIRE_SERVER(s) \
    if (!(s).ready()) GTEST_FAIL() << "fake DXtrade server: " << (s).error()

// The headers a request carried, without those libcurl adds itself.
std::vector<std::pair<std::string, std::string>> our_headers(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [n, v] : r.headers)
        if (n != "Host" && n != "User-Agent" && n != "Content-Length") out.emplace_back(n, v);
    return out;
}

// The cases pin the merge rules: name and value are trimmed, the value keeps every "=" after the
// first, a part without "=" adds nothing, an empty name or value is kept, and Max-Age or Expires
// never remove a cookie, so "s" ends at its last value "3".
TEST(CookieJar, MergeRules) {
    struct Case {
        std::vector<std::string> set_cookies;
        std::map<std::string, std::string> jar;
    } cases[] = {
        {{"  sid =  abc  ; Path=/; HttpOnly"}, {{"sid", "abc"}}},
        {{"tok=a=b=c; Secure"}, {{"tok", "a=b=c"}}},
        {{"novalue"}, {}},
        {{"=anon"}, {{"", "anon"}}},
        {{"empty="}, {{"empty", ""}}},
        {{"s=1", "s=2; Max-Age=0", "s=3; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, {{"s", "3"}}},
        {{"\xC2\xA0wide\xE2\x80\x83=\xE3\x80\x80v\xC2\xA0"}, {{"wide", "v"}}},
    };
    for (const auto& c : cases) {
        CookieJar jar;
        for (const auto& s : c.set_cookies) jar.merge_set_cookie_header(s);
        EXPECT_EQ(jar.cookies(), c.jar) << c.set_cookies[0];
    }
    CookieJar jar;
    EXPECT_EQ(jar.to_header_string(), "");
    // The header name matches in any case, while content-type is skipped even though its value
    // holds "="; "b" arrives first but the output lists "a=1; b=2" because the jar is a
    // name-ordered map.
    merge_set_cookies(jar, {{"SET-COOKIE", "b=2"}, {"content-type", "x=y"}, {"Set-Cookie", "a=1"}});
    EXPECT_EQ(jar.to_header_string(), "a=1; b=2");
}

// The token must follow name="csrf": content before the name is not taken, the next content= is
// used even when it sits in another tag, the name match is case-sensitive, entities stay
// undecoded, and a value with no closing quote gives an empty token.
TEST(Auth, CsrfScrape) {
    struct Case {
        std::string page, token;
    } cases[] = {
        {R"(<meta name="csrf" content="abc">)", "abc"},
        {R"(<meta content="first" name="csrf"><meta name="x" content="next">)", "next"},
        {R"(<meta content="only" name="csrf">)", ""},
        {R"(<meta name="CSRF" content="abc">)", ""},
        {R"(<meta name="csrf" content="&amp; x ">)", "&amp; x "},
        {"no token here", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scrape_csrf_token(c.page), c.token) << c.page;
}

// The start page's token is masked in the page's own response line, wherever it recurs there.
TEST(Auth, StartPageTokenIsMaskedInItsResponseLine) {
    net::wire::HeaderList resp = {{"set-cookie", "a=1; Path=/"}, {"content-type", "text/html"}, {"set-cookie", "b=2"}};
    std::string page = R"(<meta name="csrf" content="T0K"><script>var t="T0K";</script>)";
    // With csrf_body_secrets both set-cookie values are masked, and the token is masked at each
    // place it appears in the body, not only inside the meta tag; quotes in the body are escaped
    // with backslashes in the logged text.
    std::string line = net::wire::http_rx_line(200, resp, page, csrf_body_secrets);
    EXPECT_EQ(
        line,
        R"([wire/http-rx] status=200 headers=[set-cookie="<masked>", content-type="text/html", set-cookie="<masked>"] )"
        R"(text="<meta name=\"csrf\" content=\"<masked>\"><script>var t=\"<masked>\";</script>")");
}

TEST(Auth, PreflightSendsTheStartPageRequestAndTakesTokenAndCookies) {
    // The fake serves a start page carrying "tok-123" and sets two cookies; both must land in the
    // jar and the token must come back from preflight.
    FakeDxtrade server(json::parse(R"({"csrf": "tok-123", "cookies": {"JSESSIONID": "j1", "lang": "en"}})"));
    REQUIRE_SERVER(server);
    net::HttpAgent agent;
    CookieJar jar;
    CookieSecrets secrets;
    auto token = preflight(agent, server.base_url(), jar, secrets);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "tok-123");
    EXPECT_EQ(jar.cookies(), (std::map<std::string, std::string>{{"JSESSIONID", "j1"}, {"lang", "en"}}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/");
    net::wire::HeaderList expected = start_page_headers();
    EXPECT_EQ(our_headers(reqs[0]), expected);
    // The start page sends exactly 11 headers of its own, in the order of the browser list below,
    // so an added or reordered header shows up here.
    EXPECT_EQ(expected.size(), 11u);
    // The browser's own start-page request, byte for byte.
    const net::wire::HeaderList browser = {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", R"("Linux")"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    EXPECT_EQ(our_headers(reqs[0]), browser);
    EXPECT_EQ(reqs[0].header_values("User-Agent"),
              std::vector<std::string>{"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                       "Chrome/133.0.0.0 Safari/537.36"});
}

TEST(Auth, PreflightFailureStatusIsAnHttpErrorAndNotLogged) {
    // The failing start page also sets a cookie, which lets the test show that a refused answer's
    // cookies never reach the jar.
    FakeDxtrade server(json::parse(R"({"routes": {"GET /": {"status": 503, "body": "down",
                                        "headers": [["Set-Cookie", "x=1"]]}}})"));
    REQUIRE_SERVER(server);
    net::HttpAgent agent;
    CookieJar jar;
    CookieSecrets secrets;
    StderrCapture cap;
    auto token = preflight(agent, server.base_url(), jar, secrets);
    std::string err = cap.text();
    ASSERT_FALSE(token);
    // The error reads "HTTP {status} from {url}{path}: {body}"; here the body "down" ends it.
    EXPECT_EQ(token.error().to_string(), "HTTP error: HTTP 503 from " + server.base_url() + "/: down");
    EXPECT_TRUE(jar.empty());
    // A refused answer writes no "[wire/http-rx]" line, though its request line was already
    // written.
    EXPECT_EQ(err.find("[wire/http-rx]"), std::string::npos);
    EXPECT_NE(err.find("[wire/http-tx] method=GET"), std::string::npos);
}

// A refused answer whose body is no UTF-8 text shows nothing after the URL.
TEST(Auth, RefusedAnswerThatIsNoTextLeavesTheBodyOut) {
    FakeDxtrade server(json::parse(R"({"routes": {
        "GET /": {"status": 502, "body_hex": "ff00fe"},
        "POST /api/auth/login": {"status": 401, "body_hex": "c328"}}})"));
    REQUIRE_SERVER(server);
    net::HttpAgent agent;
    CookieJar jar;
    CookieSecrets secrets;
    auto token = preflight(agent, server.base_url(), jar, secrets);
    ASSERT_FALSE(token);
    // The text stops right after the URL's ": " with nothing following.
    EXPECT_EQ(token.error().to_string(), "HTTP error: HTTP 502 from " + server.base_url() + "/: ");
    auto in = login(agent, server.base_url(), "u", "p", jar, secrets);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().to_string(), "HTTP error: HTTP 401 from " + server.base_url() + "/api/auth/login: ");
}

TEST(Auth, LoginSendsTheJsonBodyAndJudgesTheAnswer) {
    struct Case {
        // With a null answer the route is not overridden, so the fake judges the credentials
        // itself and answers with a successful login.
        const char* answer;  // the login route's body; null: the server's own check
        int status;
        const char* error;  // null: success
    } cases[] = {
        {nullptr, 200, nullptr},
        {R"({"loginInfoTO": {"successful": "true"}})", 200,
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {R"({"loginInfoTO": {}})", 200, "login failed: Login failed: {\n  \"loginInfoTO\": {}\n}"},
        {R"({"loginInfoTO": [true]})", 200, "login failed: Login failed: {\n  \"loginInfoTO\": [\n    true\n  ]\n}"},
        {"<html>oops</html>", 200, "login failed: Failed to parse login response: [json.exception.parse_error.101]"},
        {"", 200, "login failed: Failed to parse login response: [json.exception.parse_error.101]"},
        {"denied", 401, "HTTP error: HTTP 401 from "},
    };
    for (const auto& c : cases) {
        json b = json::parse(R"({"username": "bob", "password": "pw\"1", "login_cookies": {"SESSION": "s9"}})");
        if (c.answer) b["routes"]["POST /api/auth/login"] = {{"status", c.status}, {"body", c.answer}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        net::HttpAgent agent;
        CookieJar jar;
        CookieSecrets secrets;
        // A cookie held before login must go out as the request's Cookie header, checked against
        // ajax_headers below.
        jar.merge_set_cookie_header("pre=1");
        StderrCapture cap;
        auto done = login(agent, server.base_url(), "bob", "pw\"1", jar, secrets);
        std::string err = cap.text();
        if (!c.error) {
            ASSERT_TRUE(done) << done.error().to_string();
            // The login's own Set-Cookie for SESSION is merged into the jar on success.
            EXPECT_EQ(jar.cookies().at("SESSION"), "s9");
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().to_string().starts_with(c.error)) << done.error().to_string();
        }
        // The response line appears exactly when the status is below 400, matching the preflight
        // rule that refused answers are not logged.
        EXPECT_EQ(err.find("[wire/http-rx]") != std::string::npos, c.status < 400) << err;
        auto reqs = server.requests_to("/api/auth/login");
        ASSERT_EQ(reqs.size(), 1u);
        // The JSON body lists password before username and escapes the quote inside the password.
        EXPECT_EQ(reqs[0].body, R"({"password":"pw\"1","username":"bob"})");
        // Login carries no CSRF token, so ajax_headers is given a null token pointer.
        EXPECT_EQ(our_headers(reqs[0]), ajax_headers(server.base_url(), nullptr, "pre=1"));
    }
}

TEST(Auth, SwitchAccountRequestAndRefusal) {
    FakeDxtrade server(json::parse(R"({"accounts": [{"id": "A 1/x"}, {"id": "B"}]})"));
    REQUIRE_SERVER(server);
    net::HttpAgent agent;
    CookieJar jar;
    CookieSecrets secrets;
    jar.merge_set_cookie_header("sid=1");
    ASSERT_TRUE(switch_account(agent, server.base_url(), "tk", "A 1/x", jar, secrets));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The account id is percent-encoded in the query: the space becomes %20 and the slash %2F, so
    // "A 1/x" is sent as A%201%2Fx.
    EXPECT_EQ(reqs[0].path, "/api/accounts/switch?accountId=A%201%2Fx");
    EXPECT_EQ(reqs[0].body, "");
    // The switch has an empty body but still declares Content-Length 0.
    EXPECT_EQ(reqs[0].header_values("Content-Length"), std::vector<std::string>{"0"});
    std::string tk = "tk";
    auto expected = ajax_headers(server.base_url(), &tk, "sid=1");
    // With a token the ajax list grows to 15 headers, X-CSRF-Token placed right after
    // X-Requested-With as in the browser list below.
    EXPECT_EQ(expected.size(), 15u);
    EXPECT_EQ(our_headers(reqs[0]), expected);
    const std::string base = server.base_url();
    const net::wire::HeaderList browser = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", "tk"},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", R"("Linux")"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base},
        {"Referer", base + "/"},
        {"Cookie", "sid=1"},
    };
    EXPECT_EQ(our_headers(reqs[0]), browser);

    // The fake refuses an unknown account with 403; a body with control characters stays one line.
    StderrCapture cap;
    auto refused = switch_account(agent, server.base_url(), "tk", "Z\x1b[2J", jar, secrets);
    std::string err = cap.text();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("HTTP error: Switch rejected: HTTP 403 {\"message\":"))
        << refused.error().to_string();
    EXPECT_NE(
        err.find(
            "[auth] switch_account got 403 for account Z\\x1b[2J: {\"message\": \"Unknown account Z\\u001b[2J\"}\n"),
        std::string::npos)
        << err;
    // No raw escape byte may reach standard error, from either the id or the body.
    EXPECT_EQ(err.find('\x1b'), std::string::npos);

    // A request that gets no answer at all also fails with the HttpError kind.
    auto none = switch_account(agent, "http://127.0.0.1:1", "tk", "A", jar, secrets);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), Error::Kind::HttpError);
}

// The connect sequence's switch goes once: a dropped answer is not sent again, and a redirect to the
// start page (the platform ended the session it had just opened) is not followed.
TEST(Auth, TheSwitchGoesOnceAndARedirectEndsIt) {
    // Two routes are tried: a dropped answer, where only the failure is checked, and a 302 to "/"
    // that must give the session-ended error.
    for (auto [route, text] : {std::pair{json{{"drop", true}}, std::string("")},
                               std::pair{json{{"status", 302},
                                              {"body", "<html>login</html>"},
                                              {"headers", json::array({json::array({"Location", "/"})})}},
                                         std::string("HTTP error: Switch rejected: the session ended (HTTP 302)")}}) {
        json b = json::parse(R"({"accounts": [{"id": "A"}]})");
        b["routes"]["POST /api/accounts/switch"] = route;
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        net::HttpAgent agent;
        CookieJar jar;
        CookieSecrets secrets;
        // A real preflight runs first so the GET "/" it sends is the one counted below.
        ASSERT_TRUE(preflight(agent, server.base_url(), jar, secrets));
        StderrCapture cap;
        auto r = switch_account(agent, server.base_url(), "tk", "A", jar, secrets);
        (void)cap.text();
        ASSERT_FALSE(r);
        if (!text.empty()) {
            EXPECT_EQ(r.error().to_string(), text);
        }
        // Exactly one switch request per route shows the switch is never retried, and only one GET
        // "/" shows the redirect was not followed.
        EXPECT_EQ(server.requests_to("/api/accounts/switch").size(), 1u);
        EXPECT_EQ(server.requests_to("/").size(), 1u);  // the preflight's alone
    }
}

// A whole login against a server that echoes the secrets in its answers: nothing the program
// writes may hold the password, the token or a cookie value. The session registers both secrets
// for its whole life, as the connect sequence does; the values an answer sets (the login's session
// cookie, named in its body too, and a fresh token in its header) are masked from its own line on.
TEST(Auth, NoSecretReachesStandardError) {
    const std::string password = "Pa55-w0rd!";
    const std::string token = "csrf-7c1e9d0b";
    json b = {{"username", "trader"},
              {"password", password},
              {"csrf", token},
              {"cookies", {{"JSESSIONID", "jsess-4411"}}},
              {"login_cookies", {{"DXSESSION", "dxs-9af3"}}}};
    // The login answer echoes the password and token, names its new cookie in the body and hands
    // out a rotated token in X-CSRF-Token, so masking depends on take() running before the
    // answer's line.
    b["routes"]["POST /api/auth/login"] = {
        {"status", 200},
        {"body",
         json{{"loginInfoTO", {{"successful", true}}}, {"echo", password + " " + token}, {"session", "dxs-9af3"}}
             .dump()},
        {"headers", json::array({json::array({"Set-Cookie", "DXSESSION=dxs-9af3; Path=/"}),
                                 json::array({"X-CSRF-Token", "csrf-rot-5521"})})}};
    // The refusal body repeats every secret, testing both the "[auth]" line and the returned error
    // text.
    b["routes"]["POST /api/accounts/switch"] = {
        {"status", 403},
        {"body", "refused for token " + token + " and password " + password + ", csrf-rot-5521 in dxs-9af3"}};
    FakeDxtrade server(b, {.tls = true});
    REQUIRE_SERVER(server);
    // The fake's CA file is in the environment only while the agent is constructed, and is removed
    // before any request is sent.
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    net::HttpAgent agent;
    unsetenv("SSL_CERT_FILE");
    CookieJar jar;
    CookieSecrets secrets;
    StderrCapture cap;
    auto got = preflight(agent, server.base_url(), jar, secrets);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(*got, token);
    // These guards live until the test ends, so the password and start-page token stay masked
    // through login and the switch refusal.
    net::wire::SecretGuard session_password(password), session_token(*got);
    ASSERT_TRUE(login(agent, server.base_url(), "trader", password, jar, secrets));
    auto refused = switch_account(agent, server.base_url(), *got, "A", jar, secrets);
    ASSERT_FALSE(refused);
    std::string err = cap.text();
    // The refusal's text reaches the debug log through the connect thread.
    EXPECT_EQ(refused.error().to_string(),
              "HTTP error: Switch rejected: HTTP 403 refused for token <masked> and password <masked>, <masked> in "
              "<masked>");
    // The login body is logged as escaped JSON, so its session value is looked for as
    // \"session\":\"<masked>\".
    ASSERT_NE(err.find(R"(\"session\":\"<masked>\")"), std::string::npos) << err;
    ASSERT_NE(err.find("[auth] switch_account got 403"), std::string::npos);
    // The start-page cookie, the login cookie and the rotated token are all absent, not only the
    // credentials.
    for (const std::string& secret :
         {password, token, std::string("jsess-4411"), std::string("dxs-9af3"), std::string("csrf-rot-5521")})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
    // The requests themselves carried the real values.
    auto sw = server.requests_to("/api/accounts/switch");
    ASSERT_EQ(sw.size(), 1u);
    // Masking touches only what is written to standard error: the server received the real
    // start-page token.
    EXPECT_EQ(sw[0].header_values("X-CSRF-Token"), std::vector<std::string>{token});
}

}  // namespace
}  // namespace kelvix::dxtrade
