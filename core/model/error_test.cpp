/*
 * Checks the display text of every Error kind, including empty payloads and all three paperMoney
 * states. Also checks that kind and payload survive a move and travel inside a Result.
 */
#include "core/model/error.h"

#include <gtest/gtest.h>

namespace kelvix {
namespace {

TEST(Error, DisplayTexts) {
    struct Case {
        Error error;
        const char* text;
    };
    // The cases cover an empty payload, which keeps the prefix and its trailing space, and the
    // http_status message nested inside the HttpError prefix. They also cover an empty body and
    // each of the three paperMoney states.
    const Case cases[] = {
        {Error::config("Cannot determine home directory"), "config error: Cannot determine home directory"},
        {Error::config(""), "config error: "},
        {Error::login_failed("bad password"), "login failed: bad password"},
        {Error::http("Short locate not supported"), "HTTP error: Short locate not supported"},
        {Error::websocket("closed"), "WebSocket error: closed"},
        {Error::json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1"},
        {Error::io("Broken pipe"), "IO error: Broken pipe"},
        {Error::http_status(404, "https://x.example/api?q=1", "nope"),
         "HTTP error: HTTP 404 from https://x.example/api?q=1: nope"},
        {Error::http_status(500, "https://x.example/", ""), "HTTP error: HTTP 500 from https://x.example/: "},
        {Error::live_account_guard("A-1", std::nullopt),
         "live account guard: account A-1 is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {Error::live_account_guard("A-2", false),
         "live account guard: account A-2 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        {Error::live_account_guard("A-3", true),
         "live account guard: account A-3 is not a paper account (paperMoney=Some(true)). Set allow_live = true "
         "to trade on live accounts."},
    };
    // Each case is compared on to_string, the full display text with its kind prefix.
    for (const Case& k : cases) EXPECT_EQ(k.error.to_string(), k.text);
}

TEST(Error, KindAndPayloadSurviveAMove) {
    Error e = Error::live_account_guard("ACC", false);
    Error moved = std::move(e);
    EXPECT_EQ(moved.kind(), Error::Kind::LiveAccountGuard);
    EXPECT_EQ(moved.text(), "ACC");
    EXPECT_EQ(moved.paper_money(), std::optional<bool>(false));
    // fail wraps the Error in std::unexpected, so it converts to a failed Result of any value
    // type.
    Result<int> r = fail(Error::http_status(404, "u", "b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::HttpError);
    // text() is the payload alone, without the "HTTP error: " prefix that to_string adds.
    EXPECT_EQ(r.error().text(), "HTTP 404 from u: b");
}

}  // namespace
}  // namespace kelvix
