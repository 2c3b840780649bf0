// The DXtrade handle's short-locate operations: issue, accept and decline, one POST each whose
// parameters travel in the query. Their progress comes back on the push channel.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/debug.h"
#include "core/dxtrade/handle.h"
#include "core/text/utf8.h"

namespace kelvix::dxtrade {

// Gives the three short-locate steps their texts, so short_locate_call holds the one shared flow.
struct DxTradeHandle::LocateTexts {
    std::string step;             // "issue", "accept", "decline"
    std::string label;            // for parse_sls_error
    std::string rejected_prefix;  // rejection text: prefix + message + suffix
    std::string rejected_suffix;
    bool log_rejection = false;  // the issue step writes its own rejection line
};

// Logs the call, sends it at most once, then turns the answer into a Status; the order of checks
// decides which text an ambiguous answer gets.
Status DxTradeHandle::short_locate_call(const LocateTexts& t, const std::string& url) {
    debug::log_always(fmt::format("[sls] POST {} ({})", debug::escape_control(url), t.step));
    {
        // The jar is read under its lock, and the scope closes before http_send_logged, which
        // takes the same mutex.
        std::lock_guard lk(cookies_mutex_);
        log_cookie_keys(cookies_);
    }
    // Each step asks the platform to act (a locate bought, a quote taken), like an order.
    auto answer = http_send_logged("POST", url, {}, net::Delivery::AtMostOnce);
    if (!answer) {
        debug::log_always(
            fmt::format("[sls] {} FAILED (network): {}", t.step, debug::escape_control(answer.error().text)));
    } else {
        // Masked before the cut, so no part of a secret at the cut can show.
        debug::log_always(fmt::format("[sls] {} response ({}): {}", t.step, answer->status,
                                      debug::escape_control(utf8_prefix(net::wire::mask_secrets(answer->body), 500))));
    }
    // Checked first, so a timeout, a closed connection or a 502–504 reads as an unknown state
    // rather than as a plain failure.
    if (auto reason = unseen_outcome(answer))
        return fail(unknown_outcome(fmt::format("Short locate {}", t.step), *reason, "short locates"));
    // What fails here never reached a connection.
    if (!answer) return fail(Error::http(fmt::format("Short locate {} failed: {}", t.step, answer.error().text)));
    if (net::is_redirect(answer->status))
        return fail(Error::http(fmt::format("Short locate {} failed: {}", t.step, kSessionEnded)));
    // Below 400 the step counts as done unless the body is a JSON object whose "status" string is
    // "FAILED" or "ERROR"; a body that is not JSON, or has no status, is success.
    if (answer->status < 400) {
        nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return {};
        auto st = j.find("status");
        if (st == j.end() || !st->is_string()) return {};
        const std::string& status = st->get_ref<const std::string&>();
        if (status != "FAILED" && status != "ERROR") return {};
        std::string message = "unknown error";
        if (auto m = j.find("message"); m != j.end() && m->is_string()) message = m->get<std::string>();
        // Only the issue step sets log_rejection, so accept and decline return their text without
        // this line.
        if (t.log_rejection)
            debug::log_always(fmt::format("[sls] {} REJECTED by server: {}", t.step,
                                          debug::escape_control(net::wire::mask_secrets(message))));
        // For an issue of AAPL with message "no borrow" this gives "REJECTED: Short locate for
        // AAPL rejected by broker (no borrow)".
        return fail(Error::http(t.rejected_prefix + message + t.rejected_suffix));
    }
    // For 400 and above, the body's "message" or "error" is used; otherwise only the code is
    // given, as in "Short locate accept failed: HTTP 500".
    if (auto text = parse_sls_error(answer->body, t.label)) return fail(Error::http(*text));
    return fail(Error::http(fmt::format("Short locate {} failed: HTTP {}", t.step, answer->status)));
}

Status DxTradeHandle::request_short_locate(std::string_view symbol, int64_t quantity) {
    LocateTexts t{"issue", fmt::format("Short locate for {}", symbol),
                  fmt::format("REJECTED: Short locate for {} rejected by broker (", symbol), ")", true};
    // The account is empty when none is set. Symbol and account are URL-encoded, and the quantity
    // is written as a plain integer.
    std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
                                  net::url_encode(current_account_text()), net::url_encode(symbol), quantity);
    return short_locate_call(t, url);
}

Status DxTradeHandle::accept_short_locate(std::string_view id) {
    LocateTexts t{"accept", fmt::format("Short locate accept ({})", id), "Short locate accept rejected: ", "", false};
    // Accept names the locate shortLocateOrderId, while decline names it locateId.
    std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                                  net::url_encode(current_account_text()), net::url_encode(id));
    return short_locate_call(t, url);
}

Status DxTradeHandle::decline_short_locate(std::string_view id) {
    LocateTexts t{"decline", fmt::format("Short locate decline ({})", id), "Short locate decline rejected: ", "",
                  false};
    std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                                  net::url_encode(current_account_text()), net::url_encode(id));
    return short_locate_call(t, url);
}

}  // namespace kelvix::dxtrade
