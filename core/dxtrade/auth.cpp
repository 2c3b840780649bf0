/*
 * Carries the platform's web session through its first requests. preflight loads the start page
 * and scrapes its CSRF token, login posts the credentials as JSON, and switch_account posts the
 * account switch with a token, which is what preflight returns. A caller-owned CookieJar gathers
 * the Set-Cookie values of each consumed answer and is sent back as the next request's Cookie
 * header. CookieSecrets collects cookie values and tokens from the same answers and keeps a guard
 * for each until release. Every request has its headers checked and is logged before it is sent.
 */
#include "core/dxtrade/auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/debug.h"
#include "core/text/json_util.h"

namespace kelvix::dxtrade {

namespace {

// Length of the white-space character at the start (or end) of `s`, 0 when there is none. Covers
// ASCII white space and the Unicode space separators a server could put around a cookie.
size_t leading_space(std::string_view s) {
    // An empty view has no space to strip, which ends the trim loops.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // A plain space and the ASCII controls from tab through carriage return each count as one
    // byte.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Entries are matched as whole byte sequences, and the returned length is the matched entry's
    // size.
    for (std::string_view w : kWide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // A multi-byte space here is 2 or 3 bytes long, so the last 2 and then the last 3 bytes are
    // tried. A match counts only if it covers the whole tail.
    for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (leading_space(tail) == n) return n;
    }
    return 0;
}

// Both loops repeat, so a run of several spaces at either end is removed one character at a time.
std::string_view trim(std::string_view s) {
    while (size_t n = leading_space(s)) s.remove_prefix(n);
    while (size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds only A–Z; every other byte, non-ASCII included, must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The body of an answer refused by its status, as the error shows it: empty when it is no text.
std::string refused_body(const net::HttpResponse& r) {
    // A body that could not be read or is not valid UTF-8 gives an empty text rather than raw
    // bytes in the error.
    if (r.body_unreadable || !is_valid_utf8(r.body)) return {};
    return r.body;
}

}  // namespace

void CookieJar::merge_set_cookie_header(std::string_view set_cookie) {
    // Only the name=value part before the first ';' is kept, so attributes such as Path are
    // dropped. "SID = abc ; Path=/" stores SID with the value abc.
    std::string_view pair = set_cookie.substr(0, set_cookie.find(';'));
    size_t eq = pair.find('=');
    // A pair without '=' is ignored. A later value for a name already held replaces the earlier
    // one.
    if (eq == std::string_view::npos) return;
    cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : cookies_) {
        // Pairs are joined with "; ", so cookies a=1 and b=2 give "a=1; b=2".
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

void merge_set_cookies(CookieJar& jar, const net::wire::HeaderList& headers) {
    // Header names match case-insensitively, so both Set-Cookie and set-cookie are merged.
    for (const auto& [name, value] : headers)
        if (iequals_ascii(name, "set-cookie")) jar.merge_set_cookie_header(value);
}

void CookieSecrets::guard(const CookieJar& jar) {
    for (const auto& [name, value] : jar.cookies()) hold(value);
}

void CookieSecrets::hold(const std::string& value) {
    // held_ keeps a value seen again from getting a second guard. Values shorter than kMinLength
    // are not held.
    if (value.size() >= kMinLength && held_.insert(value).second) guards_.emplace_back(value);
}

void CookieSecrets::take(const net::ConsumedResponse& answer) {
    // Uses a jar of its own, so only this answer's Set-Cookie values are held and the caller's jar
    // is not touched here.
    CookieJar set;
    merge_set_cookies(set, answer.headers);
    for (const auto& [name, value] : set.cookies()) hold(value);
    for (const auto& [name, value] : answer.headers)
        if (iequals_ascii(name, "x-csrf-token")) hold(value);
    // A token found in the body is held as well as any sent in an X-CSRF-Token header.
    hold(scrape_csrf_token(answer.body));
}

net::ConsumedResponse consume_answer(const net::HttpResponse& response, CookieJar& jar, CookieSecrets& secrets) {
    // csrf_body_secrets is passed as the body-secret source. In the callback, cookies go into the
    // jar before the secrets take the same answer.
    return net::http_consume_logged(response, csrf_body_secrets, [&](const net::ConsumedResponse& answer) {
        merge_set_cookies(jar, answer.headers);
        secrets.take(answer);
    });
}

void CookieSecrets::release() {
    // Drops every guard and the record of held values, so a value seen after this is held again.
    guards_.clear();
    held_.clear();
}

std::string scrape_csrf_token(std::string_view page) {
    // The token is the text of the first content="..." found after name="csrf": <meta name="csrf"
    // content="t0k"> gives t0k. If any marker or the closing quote is missing, the result is an
    // empty string.
    std::size_t at = page.find("name=\"csrf\"");
    if (at == std::string_view::npos) return {};
    constexpr std::string_view kContent = "content=\"";
    std::size_t c = page.find(kContent, at);
    if (c == std::string_view::npos) return {};
    std::size_t start = c + kContent.size();
    std::size_t end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

std::vector<std::string> csrf_body_secrets(std::string_view body) {
    std::string token = scrape_csrf_token(body);
    // No token gives an empty list rather than a list holding an empty text.
    if (token.empty()) return {};
    return {std::move(token)};
}

net::wire::HeaderList start_page_headers() {
    // These are the headers of a browser navigating to a document, the first request of the
    // session.
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", std::string(net::kAcceptLanguage)},
        {"Accept-Encoding", std::string(net::kAcceptEncoding)},
        {"Sec-CH-UA", std::string(net::kSecChUa)},
        {"Sec-CH-UA-Mobile", std::string(net::kSecChUaMobile)},
        {"Sec-CH-UA-Platform", std::string(net::kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

net::wire::HeaderList ajax_headers(std::string_view base_url, const std::string* csrf_token, std::string cookie,
                                   const std::string* tracking_id) {
    // Sixteen slots cover the fourteen fixed headers and the two optional ones.
    net::wire::HeaderList h;
    h.reserve(16);
    h.emplace_back("Content-Type", std::string(net::kJsonContentType));
    h.emplace_back("Accept", "*/*");
    h.emplace_back("Accept-Language", std::string(net::kAcceptLanguage));
    h.emplace_back("Accept-Encoding", std::string(net::kAcceptEncoding));
    h.emplace_back("X-Requested-With", "XMLHttpRequest");
    // The CSRF and tracking headers are sent only when their pointers are non-null. login passes
    // neither.
    if (csrf_token) h.emplace_back("X-CSRF-Token", *csrf_token);
    if (tracking_id) h.emplace_back("X-Atmosphere-tracking-id", *tracking_id);
    h.emplace_back("Sec-CH-UA", std::string(net::kSecChUa));
    h.emplace_back("Sec-CH-UA-Mobile", std::string(net::kSecChUaMobile));
    h.emplace_back("Sec-CH-UA-Platform", std::string(net::kSecChUaPlatform));
    h.emplace_back("Sec-Fetch-Dest", "empty");
    h.emplace_back("Sec-Fetch-Mode", "cors");
    h.emplace_back("Sec-Fetch-Site", "same-origin");
    h.emplace_back("Origin", std::string(base_url));
    // Referer is the base URL with a trailing slash; Origin is the base URL as given.
    h.emplace_back("Referer", fmt::format("{}/", base_url));
    h.emplace_back("Cookie", std::move(cookie));
    return h;
}

Result<std::string> preflight(net::HttpAgent& agent, std::string_view base_url, CookieJar& jar,
                              CookieSecrets& secrets) {
    net::HttpRequest req{"GET", std::string(base_url), start_page_headers(), std::nullopt};
    // Headers are checked before anything is logged or sent, so a bad header fails the call with
    // nothing on the wire.
    if (auto bad = net::check_headers(req.headers)) return fail(bad->to_error());
    net::wire::log_http_tx(req.method, req.url, req.headers, req.body);
    auto sent = agent.send(req);
    if (!sent) return fail(sent.error().to_error());
    // A refused start page fails with its body masked through csrf_body_secrets, and that answer
    // is not consumed. A successful answer is consumed, so the jar and secrets take its cookies.
    if (sent->status >= 400)
        return fail(Error::http_status(sent->status, sent->url,
                                       net::wire::mask_response_body(refused_body(*sent), csrf_body_secrets)));
    net::ConsumedResponse r = consume_answer(*sent, jar, secrets);
    // The token is empty when the page carries none.
    return scrape_csrf_token(r.body);
}

Status login(net::HttpAgent& agent, std::string_view base_url, std::string_view username, std::string_view password,
             CookieJar& jar, CookieSecrets& secrets) {
    // The password may come back in the answer (an echoing server, an error page): masked there too.
    net::wire::SecretGuard guard{std::string(password)};
    nlohmann::json body_json = {{"password", std::string(password)}, {"username", std::string(username)}};
    // error_handler_t::replace substitutes invalid UTF-8 in the username or password instead of
    // letting dump throw.
    std::string body = body_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // No CSRF token is sent: login carries only the cookies gathered so far, typically those from
    // preflight.
    net::HttpRequest req{"POST", fmt::format("{}/api/auth/login", base_url),
                         ajax_headers(base_url, nullptr, jar.to_header_string()), std::move(body)};
    if (auto bad = net::check_headers(req.headers)) return fail(bad->to_error());
    net::wire::log_http_tx(req.method, req.url, req.headers, req.body);
    auto sent = agent.send(req);
    if (!sent) return fail(sent.error().to_error());
    if (sent->status >= 400)
        return fail(Error::http_status(sent->status, sent->url, net::wire::mask_secrets(refused_body(*sent))));
    net::ConsumedResponse r = consume_answer(*sent, jar, secrets);
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(r.body);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error::login_failed(fmt::format("Failed to parse login response: {}", e.what())));
    }
    static const nlohmann::json::json_pointer kSuccessful("/loginInfoTO/successful");
    bool ok = false;
    try {
        // Only a boolean true at loginInfoTO.successful counts as success. A missing value, false,
        // or a value of another type fails.
        ok = answer.contains(kSuccessful) && answer.at(kSuccessful).is_boolean() && answer.at(kSuccessful).get<bool>();
    } catch (const nlohmann::json::exception&) {
        ok = false;  // a pointer through a non-object (an array, a text)
    }
    if (ok) return {};
    // The whole answer, pretty-printed, goes into the error after passing through mask_secrets.
    return fail(Error::login_failed(net::wire::mask_secrets(
        fmt::format("Login failed: {}", answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))));
}

std::expected<net::ConsumedResponse, net::HttpFailure> send_switch(net::HttpAgent& agent, std::string_view base_url,
                                                                   std::string_view csrf_token,
                                                                   std::string_view account_id, CookieJar& jar,
                                                                   CookieSecrets& secrets) {
    // The token is held as an owned string, because ajax_headers takes a pointer to a std::string
    // and the guard is built from the same text.
    std::string token(csrf_token);
    net::wire::SecretGuard guard{token};
    net::HttpRequest req{
        "POST", fmt::format("{}/api/accounts/switch?accountId={}", base_url, net::url_encode(account_id)),
        ajax_headers(base_url, &token, jar.to_header_string()), std::nullopt, net::Delivery::AtMostOnce};
    if (auto bad = net::check_headers(req.headers)) return std::unexpected(*bad);
    net::wire::log_http_tx(req.method, req.url, req.headers, req.body);
    auto sent = agent.send(req);
    if (!sent) return std::unexpected(sent.error());
    // Any status comes back as an answer. Only a failure to check or send the request is an error
    // here, and the status is judged by switch_account.
    return consume_answer(*sent, jar, secrets);
}

void log_switch_refusal(const net::ConsumedResponse& answer, std::string_view account_id) {
    // The account id and the masked body both pass through escape_control before they reach
    // stderr.
    debug::write_stderr(fmt::format("[auth] switch_account got {} for account {}: {}\n", answer.status,
                                    debug::escape_control(account_id),
                                    debug::escape_control(net::wire::mask_secrets(answer.body))));
}

Status switch_account(net::HttpAgent& agent, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& jar, CookieSecrets& secrets, SwitchRefusal refusal) {
    // The answer may echo the token in the lines and the text below.
    net::wire::SecretGuard guard{std::string(csrf_token)};
    auto r = send_switch(agent, base_url, csrf_token, account_id, jar, secrets);
    // A failure to check or send the request becomes this call's error, converted by to_error.
    if (!r) return fail(r.error().to_error());
    // The switch goes once: a redirect is the platform sending the session back to its login page.
    if (net::is_redirect(r->status))
        return fail(Error::http(fmt::format("Switch rejected: the session ended (HTTP {})", r->status)));
    if (r->status >= 400) {
        log_switch_refusal(*r, account_id);
        // With SwitchRefusal::Passes, a refusal is only logged and the call still succeeds.
        if (refusal == SwitchRefusal::Passes) return {};
        // Trading on after a refused switch would send orders to an account the screen does not show.
        // The connect thread writes this text to the debug log: no secret may ride along.
        return fail(
            Error::http(fmt::format("Switch rejected: HTTP {} {}", r->status, net::wire::mask_secrets(r->body))));
    }
    return {};
}

}  // namespace kelvix::dxtrade
