// The failures of the TWS client: a kind the back end can branch on and a display text.
#pragma once

#include <expected>
#include <string>

namespace kelvix::tws {

struct Error {
    enum class Kind {
        Refused,          // nothing listens at the address
        Reset,            // the socket was reset or broken ("connection reset: ...")
        Closed,           // TWS closed the connection (EOF)
        Rejected,         // TWS refused us with an error notice (326, ...)
        Timeout,          // a bounded wait ran out
        BadAddress,       // not host:port, or the name does not resolve
        Unsupported,      // the server version cannot do this request
        InvalidArgument,  // a field we must not send
        Notice,           // the request ended with a TWS error notice for its id
        Busy,             // another request of the same kind is still running
        Io,               // any other socket failure
    };
    Kind kind = Kind::Io;
    std::string text;
    int code = 0;  // the TWS error code for Notice and Rejected
    const std::string& display() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> failure(Error::Kind k, std::string text, int code = 0) {
    return std::unexpected<Error>(Error{k, std::move(text), code});
}

}  // namespace kelvix::tws
