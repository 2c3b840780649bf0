#include "core/log/escape.h"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace kelvix::debug {

void append_escape_u(std::string& out, char32_t cp) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
}

bool append_quoted_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\t': out += "\\t"; return true;
        case '\r': out += "\\r"; return true;
        case '\n': out += "\\n"; return true;
        case 0: out += "\\0"; return true;
        default: break;
    }
    // Reached only for characters without a named escape; a printable character gives false and
    // appends nothing.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        append_escape_u(out, cp);
        return true;
    }
    return false;
}

}  // namespace kelvix::debug
