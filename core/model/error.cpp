/*
 * Builds an Error's display text by prefixing its kind, and formats the message of an HTTP status
 * failure.
 */
#include "core/model/error.h"

#include <fmt/format.h>

namespace kelvix {

Error Error::http_status(long status, const std::string& url, const std::string& body) {
    return http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::ConfigError: return "config error: " + text_;
        case Kind::LoginFailed: return "login failed: " + text_;
        case Kind::HttpError: return "HTTP error: " + text_;
        case Kind::WebSocketError: return "WebSocket error: " + text_;
        case Kind::JsonError: return "JSON error: " + text_;
        case Kind::IoError: return "IO error: " + text_;
        case Kind::LiveAccountGuard: {
            // paperMoney is shown in an optional style: None when unknown, otherwise Some(true) or
            // Some(false).
            std::string flag = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = true to "
                "trade on live accounts.",
                text_, flag);
        }
    }
    // Reached only if kind_ holds a value outside the enum; the payload is then returned without a
    // prefix.
    return text_;
}

}  // namespace kelvix
