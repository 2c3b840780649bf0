// The escapes every quoted text of the logs shares: the double quote, the backslash, tab, carriage
// return, line feed and NUL by name, and the other C0 controls, DEL and the C1 controls as
// \u{hex}. The wire log adds its own for invisible and combining characters and for bytes that
// are not UTF-8; the debug writer's unquoted lines use an older form of their own.
#pragma once

#include <string>

namespace kelvix::debug {

// Appends \u{hex} (lower case, no padding).
void append_escape_u(std::string& out, char32_t cp);

// Appends the escape of `cp` and gives true when the rule above has one for it.
bool append_quoted_escape(std::string& out, char32_t cp);

}  // namespace kelvix::debug
