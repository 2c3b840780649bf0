// Logging in the way the platform's browser front end does: the start page (cookies and the CSRF
// token in its HTML), the JSON login, and the account switch; plus the session's cookie jar.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_agent.h"
#include "core/net/wire_log.h"
#include "core/model/error.h"

namespace kelvix::dxtrade {

// Cookie names to values, attributes dropped; nothing expires, a later value replaces an earlier.
class CookieJar {
public:
    // Takes in one Set-Cookie value: "name=value" before the first ";", both trimmed; a value
    // without "=" is ignored.
    void merge_set_cookie_header(std::string_view set_cookie);
    // "a=1; b=2" (empty for an empty jar).
    std::string to_header_string() const;

    const std::map<std::string, std::string>& cookies() const { return cookies_; }
    bool empty() const { return cookies_.empty(); }

private:
    std::map<std::string, std::string> cookies_;
};

// The values of a session's cookies, and the CSRF tokens its answers hand out, masked in every
// logged text while the session holds them: the platform echoes its session cookie inside push
// frames. Values shorter than kMinLength bytes carry no session, and masking them would cut
// ordinary words out of every line.
class CookieSecrets {
public:
    static constexpr std::size_t kMinLength = 6;
    // Registers the values of `jar` not held yet.
    void guard(const CookieJar& jar);
    // Registers the values `answer` sets: its cookies' values, a token in an X-CSRF-Token header
    // and the token of a page it carries. Called before the answer's own line is written (an
    // answer may name its new session cookie in its body too).
    void take(const net::ConsumedResponse& answer);
    // Unregisters every value (the session ended).
    void release();

private:
    void hold(const std::string& value);

    std::set<std::string> held_;
    std::vector<net::wire::SecretGuard> guards_;
};

// Reads one answer of the session: the values it sets registered with `secrets` and its cookies
// taken into `jar`, both before its "[wire/http-rx]" line is written.
net::ConsumedResponse consume_answer(const net::HttpResponse& response, CookieJar& jar, CookieSecrets& secrets);

// Every "set-cookie" header (any case) of the list, in list order.
void merge_set_cookies(CookieJar& jar, const net::wire::HeaderList& headers);

// The CSRF token as the start page holds it: after name="csrf", the value of the next content="…".
// Empty when any of the searches fails.
std::string scrape_csrf_token(std::string_view page);

// The page's CSRF token (none when it has none) as the wire log's body secrets. Every platform
// answer is logged with it: the start page's response line is written before the session holds
// the token as a registered secret.
std::vector<std::string> csrf_body_secrets(std::string_view body);

// The start page: GET base_url, cookies into the jar (their values and the page's token into
// `secrets`); gives the CSRF token (possibly empty).
Result<std::string> preflight(net::HttpAgent& agent, std::string_view base_url, CookieJar& jar, CookieSecrets& secrets);

// POST {base}/api/auth/login with {"password","username"}; success only when
// /loginInfoTO/successful is the boolean true. The answer's cookies go into the jar and `secrets`.
Status login(net::HttpAgent& agent, std::string_view base_url, std::string_view username, std::string_view password,
             CookieJar& jar, CookieSecrets& secrets);

// What an answer of status 400 or more to the account switch means to the caller.
enum class SwitchRefusal {
    Fails,   // the switch was needed: fail with "Switch rejected: HTTP {status} {body}"
    Passes,  // the account already is the current one: nothing was lost, success
};

// POST {base}/api/accounts/switch?accountId={id}, sent at most once (a redirect comes back as the
// answer): its lines, the answer's cookies into the jar and `secrets`; the answer of any status.
std::expected<net::ConsumedResponse, net::HttpFailure> send_switch(net::HttpAgent& agent, std::string_view base_url,
                                                                   std::string_view csrf_token,
                                                                   std::string_view account_id, CookieJar& jar,
                                                                   CookieSecrets& secrets);

// The "[auth] switch_account got {status} for account {id}: {body}" line of a refused switch.
void log_switch_refusal(const net::ConsumedResponse& answer, std::string_view account_id);

// send_switch, judged for the connect sequence. A status of 400 or more writes the "[auth]" line,
// then fails or passes as `refusal` says; a redirect (the platform ended the session it had just
// opened) fails with "Switch rejected: the session ended (HTTP {status})".
Status switch_account(net::HttpAgent& agent, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& jar, CookieSecrets& secrets,
                      SwitchRefusal refusal = SwitchRefusal::Fails);

// The header lists of the three requests, in sending order (exposed for the connect sequence's
// settings fallback and for tests).
net::wire::HeaderList start_page_headers();
// Also the list of every request of a session, which adds its tracking id after the CSRF token.
net::wire::HeaderList ajax_headers(std::string_view base_url, const std::string* csrf_token, std::string cookie,
                                   const std::string* tracking_id = nullptr);

}  // namespace kelvix::dxtrade
