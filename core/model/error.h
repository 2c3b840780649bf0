// The one error type of the core library and both back ends.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kelvix {

class Error {
public:
    enum class Kind { ConfigError, LoginFailed, HttpError, WebSocketError, JsonError, IoError, LiveAccountGuard };

    static Error config(std::string text) { return Error(Kind::ConfigError, std::move(text)); }
    static Error login_failed(std::string text) { return Error(Kind::LoginFailed, std::move(text)); }
    static Error http(std::string text) { return Error(Kind::HttpError, std::move(text)); }
    static Error websocket(std::string text) { return Error(Kind::WebSocketError, std::move(text)); }
    // The wrapped JSON or I/O error is kept as its own display text.
    static Error json(std::string text) { return Error(Kind::JsonError, std::move(text)); }
    static Error io(std::string text) { return Error(Kind::IoError, std::move(text)); }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money) {
        Error e(Kind::LiveAccountGuard, std::move(account));
        e.paper_money_ = paper_money;
        return e;
    }
    // An HTTP status failure: "HTTP {status} from {url}: {body}" (body empty when unreadable).
    static Error http_status(long status, const std::string& url, const std::string& body);

    Kind kind() const { return kind_; }
    // The payload text (for LiveAccountGuard: the account id).
    const std::string& text() const { return text_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }

    // The display text, e.g. "HTTP error: Short locate not supported".
    std::string to_string() const;

private:
    Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::optional<bool> paper_money_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kelvix
