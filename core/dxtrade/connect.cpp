/*
 * Connects to a DXtrade platform in a fixed sequence: credentials, a preflight that yields the
 * CSRF token and cookies, login, then the push channel, whose handshake delivers the account
 * snapshot. When an account is targeted it is switched to; the pushes that follow are drained into
 * the snapshot, and the channel is reopened when the account changes. The live-account guard runs
 * next, and a default stock route is written into the user's settings when none is known. The
 * snapshot is the state shared along the way: every push is folded into it with apply_message, and
 * it becomes the session's starting state. The cookie jar, token, HTTP agent and secret guards
 * then move into a DxTradeHandle, and the socket into a DxTradeStreamer.
 */
#include "core/dxtrade/connect.h"

#include <thread>

#include <fmt/format.h>

#include "core/secrets/credentials.h"
#include "core/log/debug.h"
#include "core/log/debug_notation.h"
#include "core/dxtrade/auth.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/handle.h"
#include "core/net/http_agent.h"
#include "core/net/wire_log.h"
#include "core/net/ws_io.h"
#include "core/text/json_util.h"
#include "core/trading/order_rules.h"

namespace kelvix::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

void print(std::string_view line) { debug::write_stderr(line); }

std::string locate_counts(const AppState& s) {
    return fmt::format("{} destinations, {} requests", s.short_locate_destinations.size(), s.short_locates.size());
}

// The pushes that follow an account switch, applied to the snapshot for at most `window`.
void drain(PushChannel& ch, const ConnectTuning& t, bool& user_settings_undecoded) {
    // A short read time-out lets the loop wake up to check the deadline; otherwise one blocking
    // read could outlast the window.
    net::set_read_timeout(ch.socket, t.drain_read);
    auto deadline = Clock::now() + t.drain;
    while (Clock::now() < deadline) {
        auto m = net::ws_read(ch.socket);
        if (!m) {
            // A time-out only means no push arrived yet. Any other read error ends the drain early
            // without failing the connect.
            if (m.error().is_timeout()) continue;
            break;
        }
        if (m->kind == net::ws::Message::Kind::Close) break;
        if (m->kind != net::ws::Message::Kind::Text) continue;
        for (auto& msg : parse_atmosphere_frame(m->data).messages) {
            // A settings push that decoded as Unknown marks the user's settings as unreadable. The
            // flag is only ever set, so it accumulates across calls.
            if (auto* u = std::get_if<msg::Unknown>(&msg); u && u->msg_type == "USER_SETTINGS")
                user_settings_undecoded = true;
            apply_message(ch.snapshot, std::move(msg));
        }
    }
    // Restores the handshake's read time-out so later readers of the socket do not inherit the
    // short drain time-out.
    net::set_read_timeout(ch.socket, t.handshake.timings.read_timeout);
}

// The stock route through the REST interface, when the push channel would not take it. A write of
// the user's settings goes at most once, like an order.
void put_settings_over_http(net::HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                            const CookieJar& jar, CookieSecrets& secrets, const std::string& body) {
    // Carries the session's CSRF token and the jar's cookies as the push channel's login would;
    // AtMostOnce keeps the agent from resending the write.
    net::HttpRequest req{"PUT",
                         base_url + "/api/users/settings",
                         {{"Content-Type", std::string(net::kJsonContentType)},
                          {"X-CSRF-Token", csrf_token},
                          {"Cookie", jar.to_header_string()}},
                         body,
                         net::Delivery::AtMostOnce};
    // Every failure here only warns and returns: the connect goes on without the route written.
    if (auto bad = net::check_headers(req.headers)) {
        print(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}\n", bad->text));
        return;
    }
    net::wire::log_http_tx(req.method, req.url, req.headers, req.body);
    auto sent = agent.send(req);
    if (!sent) {
        print(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}\n",
                          debug::escape_control(sent.error().text)));
        return;
    }
    // Its cookies stay out of the jar; the values it sets are masked all the same.
    net::ConsumedResponse r =
        net::http_consume_logged(*sent, csrf_body_secrets, [&](const net::ConsumedResponse& c) { secrets.take(c); });
    // A redirect is not followed: the settings were not written.
    if (r.status >= 400 || net::is_redirect(r.status))
        print(fmt::format("[connect] WARNING: userSettings REST {} {}\n", r.status,
                          debug::escape_control(net::wire::mask_secrets(r.body))));
}

// Looks up default_routes[account]["STOCK"]; either level missing gives nullopt.
std::optional<std::string> route_of(const AppState& s, const std::string& account_id) {
    auto a = s.default_routes.find(account_id);
    if (a == s.default_routes.end()) return std::nullopt;
    auto r = a->second.find("STOCK");
    if (r == a->second.end()) return std::nullopt;
    return r->second;
}

}  // namespace

// Uses the default waits and the credential store.
Result<BrokerSession> connect(const Config& config) { return connect(config, ConnectTuning{}); }

Result<BrokerSession> connect(const Config& config, const ConnectTuning& tuning) {
    // Shared because the handle keeps using the same agent, and with it the same connection
    // settings, after connect returns.
    auto agent = std::make_shared<net::HttpAgent>(net::HttpAgent::Options{tuning.http_timeout});

    std::string base_url = config.broker.base_url;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

    // A credentials function in the tuning replaces the credential store.
    auto creds = tuning.credentials ? tuning.credentials() : config::load_credentials();
    if (!creds) return fail(creds.error());
    // The password stays masked in the wire log for the session's life: a server may echo it later.
    std::vector<net::wire::SecretGuard> guards;
    guards.emplace_back(creds->second);

    CookieJar jar;
    CookieSecrets cookie_secrets;
    // Returns the CSRF token; the preflight's cookies go into the jar and their values into
    // cookie_secrets for masking.
    auto token = preflight(*agent, base_url, jar, cookie_secrets);
    if (!token) return fail(token.error());
    net::wire::SecretGuard token_guard(*token);
    if (auto in = login(*agent, base_url, creds->first, creds->second, jar, cookie_secrets); !in)
        return fail(in.error());

    // The handshake sends the jar's cookies; the channel it returns holds the socket, the tracking
    // id and the snapshot built from its first pushes.
    auto opened = handshake(base_url, jar.to_header_string(), tuning.handshake);
    if (!opened) return fail(opened.error());
    PushChannel ch = std::move(*opened);
    // Accumulates across the first handshake, the drain and any reopened handshake, so one
    // unreadable settings push anywhere blocks the write below.
    bool settings_undecoded = ch.user_settings_undecoded;

    // With no configured account the current one is the target, so the switch below still runs,
    // with a refusal allowed.
    std::optional<std::string> target = config.account.id ? config.account.id : ch.snapshot.current_account_id();
    if (target) {
        std::optional<std::string> current = ch.snapshot.current_account_id();
        bool needs_new_ws = !current || *current != *target;
        print(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}\n",
                          debug::escape_control(*target), debug::escape_control(notation::opt(current)), needs_new_ws));
        print(fmt::format("[connect] Pre-drain short locate: {}\n", locate_counts(ch.snapshot)));
        // A platform may refuse a switch to the account that already is current (one checks a CSRF
        // token its start page never handed out): nothing needed switching, so the connect goes on.
        SwitchRefusal refusal = needs_new_ws ? SwitchRefusal::Fails : SwitchRefusal::Passes;
        if (auto sw = switch_account(*agent, base_url, *token, *target, jar, cookie_secrets, refusal); !sw)
            return fail(sw.error());
        // The pause gives the platform time to push the switched account's data before the drain
        // reads it.
        std::this_thread::sleep_for(tuning.switch_pause);
        drain(ch, tuning, settings_undecoded);
        print(fmt::format("[connect] Post-drain short locate: {}\n", locate_counts(ch.snapshot)));

        // The reopened channel's snapshot replaces the old one, so the short-locate data gathered
        // so far is saved first and put back only when the new snapshot arrives without any.
        if (needs_new_ws) {
            auto saved_destinations = ch.snapshot.short_locate_destinations;
            auto saved_locates = ch.snapshot.short_locates;
            print(fmt::format("[connect] Saved {} destinations and {} locates before new WS\n",
                              saved_destinations.size(), saved_locates.size()));
            // Logs the local close with its reason before the socket is closed; the close result
            // is ignored because the channel is replaced anyway.
            net::wire::log_ws_close_local("account_switch");
            (void)ch.socket.close();
            auto reopened = handshake(base_url, jar.to_header_string(), tuning.handshake);
            if (!reopened) return fail(reopened.error());
            ch = std::move(*reopened);
            settings_undecoded = settings_undecoded || ch.user_settings_undecoded;
            print(fmt::format("[connect] New WS handshake: {}\n", locate_counts(ch.snapshot)));
            if (ch.snapshot.short_locate_destinations.empty() && !saved_destinations.empty())
                ch.snapshot.short_locate_destinations = std::move(saved_destinations);
            if (ch.snapshot.short_locates.empty() && !saved_locates.empty())
                ch.snapshot.short_locates = std::move(saved_locates);
        }
        print(fmt::format("[connect] Final short locate: {}\n", locate_counts(ch.snapshot)));

        // Orders go to the target account: a server that ignored the switch would trade another one.
        std::optional<std::string> final_current = ch.snapshot.current_account_id();
        // Comparing the optionals also fails when the new snapshot names no current account,
        // reported as "none".
        if (final_current != target)
            return fail(Error::config(fmt::format("Account switch to {} did not take effect (current account {})",
                                                  *target, final_current.value_or("none"))));
    }

    // A platform that names no current account gives no way to tell paper from live.
    if (auto refused = trading::connect_guard(ch.snapshot.current_account, config.account.allow_live, true))
        return fail(std::move(*refused));

    // The platform's own default stock route for the current account, if it pushed one.
    std::optional<std::string> default_route;
    if (ch.snapshot.current_account && !ch.snapshot.default_routes.empty())
        default_route = route_of(ch.snapshot, ch.snapshot.current_account->id);
    std::optional<std::string> stock_route = default_route;

    // An undecodable settings message means the user's settings are unknown: never write over them.
    if (target && !ch.snapshot.has_user_route() && !settings_undecoded) {
        // The route to write: the platform's default for the target, or "SMART" when there is
        // none.
        std::string route = route_of(ch.snapshot, *target).value_or("SMART");
        // For target PAPER2 the key is "DEFAULT_ORDER_ROUTE_PAPER2 STOCK".
        std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
        // Doubled braces are literal braces in fmt; json_string quotes and escapes key and route,
        // giving {"key":"route"}.
        std::string settings = fmt::format("{{{}:{}}}", json_string(key), json_string(route));
        std::string message = "{\"body\":{\"settings\":" + settings + "},\"type\":\"SAVE_USER_SETTINGS\"}";
        // The push channel is tried first. The pause gives the platform time to take the message
        // before the socket passes to the streamer. A failed send, such as on a channel the server
        // already closed, goes through REST instead.
        if (net::ws_send(ch.socket, net::ws::Message::text(message))) {
            std::this_thread::sleep_for(tuning.settings_pause);
        } else {
            put_settings_over_http(*agent, base_url, *token, jar, cookie_secrets, "{\"settings\":" + settings + "}");
        }
        // A platform default found earlier takes precedence over the route just written.
        if (!stock_route) stock_route = route;
    }

    // Only cookie names are logged; their values stay masked.
    std::string keys = DxTradeHandle::cookie_keys_list(jar);
    debug::log_always(fmt::format("[connect] Final cookie keys: {}", keys));
    debug::log_always("[ws/diag] persisted session saved");

    HandleContext hc;
    hc.base_url = base_url;
    hc.csrf_token = *token;
    hc.tracking_id = ch.tracking_id;
    hc.stock_route = std::move(stock_route);
    hc.agent = agent;
    hc.cookies = std::move(jar);
    // Same rule as the target: the configured account, else the snapshot's current one.
    hc.account_id = config.account.id ? config.account.id : ch.snapshot.current_account_id();
    // The guards move into the handle, so the password and cookie values stay masked until the
    // handle lets them go.
    hc.secret_guards = std::move(guards);
    hc.cookie_secrets = std::move(cookie_secrets);

    BrokerSession session;
    session.snapshot = std::move(ch.snapshot);
    session.handle = std::make_shared<DxTradeHandle>(std::move(hc));
    // The streamer takes over the socket but is not started here; the caller starts it.
    session.streamer = std::make_unique<DxTradeStreamer>(std::move(ch.socket), tuning.stream);
    return session;
}

}  // namespace kelvix::dxtrade
