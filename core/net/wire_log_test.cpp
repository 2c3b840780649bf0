#include "core/net/wire_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvix::net::wire {
namespace {

TEST(WireLog, QuotedForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
        {"\x1b[2J", "\"\\u{1b}[2J\""},
        {"\x7f", "\"\\u{7f}\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // non-ASCII stays as it is
        {"e\xCC\x81", "\"e\\u{301}\""},                                // a combining mark
        {"\xE2\x80\xAE", "\"\\u{202e}\""},                             // right-to-left override
        {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
        {"a\xC2\xA0"
         "b\xE1\x9A\x80",
         "\"a\\u{a0}b\\u{1680}\""},  // space separators other than the blank
    };
    for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(WireLog, RenderPayloadTextAndTruncation) {
    EXPECT_EQ(render_payload(""), "text=\"\"");
    EXPECT_EQ(render_payload("say \"hi\"\n"), "text=\"say \\\"hi\\\"\\\\n\"");
    EXPECT_EQ(render_payload("a\r\nb"), "text=\"a\\\\r\\\\nb\"");

    std::string exact(16384, 'x');
    EXPECT_EQ(render_payload(exact), "text=\"" + exact + "\"");

    std::string one_more(16385, 'x');
    EXPECT_EQ(render_payload(one_more), "text(truncated 16384/16385)=\"" + exact + "\"");

    // 16300 bytes with 100 line feeds measure 16400 once the feeds are written as \n.
    std::string feeds;
    for (int i = 0; i < 100; ++i) feeds.append(1, '\n').append(99, 'y');
    feeds.append(6300, 'y');
    ASSERT_EQ(feeds.size(), 16300u);
    std::string r = render_payload(feeds);
    EXPECT_TRUE(r.starts_with("text(truncated 16384/16400)=\"")) << r.substr(0, 40);

    // Byte 16384 inside a three-byte character: the cut moves before the character.
    std::string multi(16383, 'z');
    multi += "\xE2\x82\xAC";
    multi += "tail";
    r = render_payload(multi);
    EXPECT_EQ(r, "text(truncated 16384/16390)=\"" + std::string(16383, 'z') + "\"");
}

TEST(WireLog, RenderPayloadHex) {
    EXPECT_EQ(render_payload(std::string("\xff\x00\x0a", 3)), "hex=ff000a");
    std::string big(20000, '\xff');
    std::string r = render_payload(big);
    std::string prefix = "hex(truncated 16384/20000)=";
    ASSERT_TRUE(r.starts_with(prefix));
    EXPECT_EQ(r.size() - prefix.size(), 32768u);
    // A lone continuation byte or an overlong form is not text.
    EXPECT_EQ(render_payload("\x80"), "hex=80");
    EXPECT_EQ(render_payload("\xC0\xAF"), "hex=c0af");
    EXPECT_EQ(render_payload("\xED\xA0\x80"), "hex=eda080");  // a surrogate
}

TEST(WireLog, HttpLinesMaskSecretsAndRenderBodies) {
    HeaderList req = {{"Content-Type", "application/json"},
                      {"cookie", "JSESSIONID=s3cr3t"},
                      {"X-CSRF-TOKEN", "tok"},
                      {"Referer", "https://h/"}};
    EXPECT_EQ(http_tx_line("GET", "https://h/api", req, std::nullopt),
              "[wire/http-tx] method=GET url=https://h/api headers=[Content-Type=\"application/json\", "
              "cookie=\"<masked>\", X-CSRF-TOKEN=\"<masked>\", Referer=\"https://h/\"] <no-body>");
    EXPECT_EQ(http_tx_line("POST", "u", {}, std::string()), "[wire/http-tx] method=POST url=u headers=[] text=\"\"");
    // An answer's cookies and a fresh token in its headers, whatever their case.
    EXPECT_EQ(
        http_rx_line(
            200, {{"Set-Cookie", "SESSION=abc"}, {"x-csrf-token", "t1"}, {"X-CSRF-Token", "t2"}, {"x-other", "plain"}},
            ""),
        "[wire/http-rx] status=200 headers=[Set-Cookie=\"<masked>\", x-csrf-token=\"<masked>\", "
        "X-CSRF-Token=\"<masked>\", x-other=\"plain\"] text=\"\"");

    // The login body: the password member is masked, the rest as usual.
    std::string login = R"({"password":"pa\"ss","username":"bob"})";
    EXPECT_EQ(http_tx_line("POST", "u", {}, login),
              R"([wire/http-tx] method=POST url=u headers=[] text="{\"password\":\"<masked>\",\"username\":\"bob\"}")");
}

// A header name is the peer's text like its value: control bytes in it are written escaped.
TEST(WireLog, HeaderNamesWithControlBytesAreEscaped) {
    struct Case {
        std::string line;
        const char* expected;
    } cases[] = {
        {http_tx_line("GET", "u",
                      {{"X-\x01"
                        "Bad",
                        "v"},
                       {"cookie\x1b[2J", "c"}},
                      std::nullopt),
         R"([wire/http-tx] method=GET url=u headers=[X-\x01Bad="v", cookie\x1b[2J="c"] <no-body>)"},
        {http_rx_line(200,
                      {{"x-\x01"
                        "bad",
                        "v"},
                       {std::string("n\0", 2), ""}},
                      ""),
         R"([wire/http-rx] status=200 headers=[x-\x01bad="v", n\x00=""] text="")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(WireLog, RegisteredSecretsAreMaskedEverywhereWhileHeld) {
    std::string body = R"({"echo":"hunter2","note":"x hunter2 y"})";
    {
        SecretGuard g("hunter2");
        SecretGuard g2("hunter2");  // a second holder of the same text
        EXPECT_EQ(http_rx_line(500, {}, body).find("hunter2"), std::string::npos);
        EXPECT_EQ(ws_line("rx", "Text", "a hunter2").find("hunter2"), std::string::npos);
        // The JSON-escaped spelling of a secret is masked as well.
        SecretGuard g3("q\"uo");
        EXPECT_EQ(mask_secrets(R"({"v":"q\"uo"})"), R"({"v":"<masked>"})");
    }
    EXPECT_NE(http_rx_line(500, {}, body).find("hunter2"), std::string::npos);
    SecretGuard empty("");
    EXPECT_EQ(mask_secrets("abc"), "abc");
}

// The texts a body hands out itself are masked in that body's own line: wherever they recur, one
// that holds another masked whole, an empty one ignored, and the hook sees the body as it came.
TEST(WireLog, BodySecretsAreMaskedInTheirOwnResponseLine) {
    std::vector<std::string> seen;
    BodySecrets secrets = [&](std::string_view body) {
        seen.emplace_back(body);
        return std::vector<std::string>{"", "tok", "tok-long"};
    };
    const std::string body = "a tok-long b tok c tok";
    EXPECT_EQ(http_rx_line(200, {}, body, secrets),
              R"([wire/http-rx] status=200 headers=[] text="a <masked> b <masked> c <masked>")");
    EXPECT_EQ(seen, std::vector<std::string>{body});
    EXPECT_EQ(mask_response_body(body, secrets), "a <masked> b <masked> c <masked>");
    EXPECT_EQ(mask_response_body(body), body);
}

TEST(WireLog, WebSocketLines) {
    EXPECT_EQ(ws_line("rx", "Ping", "x"), "[wire/ws-rx] opcode=Ping len=1 text=\"x\"");
    EXPECT_EQ(ws_line("tx", "Close", ""), "[wire/ws-tx] opcode=Close len=0 text=\"\"");
    EXPECT_EQ(ws_line("rx", "Binary", std::string("\x01\xff", 2)), "[wire/ws-rx] opcode=Binary len=2 hex=01ff");
    std::string close = close_payload(1000, "bye");
    EXPECT_EQ(close, "code=Normal reason=\"bye\"");
    EXPECT_EQ(ws_line("rx", "Close", close),
              "[wire/ws-rx] opcode=Close len=24 text=\"code=Normal reason=\\\"bye\\\"\"");

    struct Code {
        uint16_t code;
        const char* name;
    } codes[] = {{1000, "Normal"},         {1001, "Away"},       {1005, "Status"},
                 {1011, "Error"},          {1015, "Tls"},        {1004, "Bad(1004)"},
                 {1014, "Bad(1014)"},      {999, "Bad(999)"},    {1016, "Reserved(1016)"},
                 {2999, "Reserved(2999)"}, {3000, "Iana(3000)"}, {4999, "Library(4999)"},
                 {5000, "Bad(5000)"}};
    for (const auto& c : codes) EXPECT_EQ(close_code_name(c.code), c.name);
}

}  // namespace
}  // namespace kelvix::net::wire
