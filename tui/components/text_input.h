// What typed and pasted text may do. A field takes text only up to one length, whether typed or
// pasted, so that no field holds more than the trader could have read on the screen; where no
// text goes, a paste does nothing at all: its characters never act as keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tui/keys.h"

namespace kelvix::tui {

// The most characters any text field holds.
inline constexpr std::size_t kFieldMaxChars = 64;
static_assert(kMaxPasteChars >= kFieldMaxChars, "a paste must be able to fill a field");

// The status line after a paste where no text goes (the main screen, the account picker).
inline constexpr std::string_view kPasteIgnored = "Paste ignored — keys trade, pastes do not";

// What a field makes of one character: the character it stores (a letter upper-cased, say), or
// nothing when the field refuses it.
using FieldFilter = std::optional<char32_t> (*)(char32_t);

// Appends `c`, through `filter` when one is given, unless the field is full or `c` is a control
// character. True when a character was stored.
bool type_into_field(std::string& field, char32_t c, FieldFilter filter = nullptr);

// Appends the characters of a pasted text (UTF-8) at the field's end, each as if typed: control
// characters (line breaks, tabs, ESC) are dropped, never acting as Enter, Tab or Esc, and what
// does not fit is dropped. True when anything was stored.
bool paste_into_field(std::string& field, std::string_view text, FieldFilter filter = nullptr);

}  // namespace kelvix::tui
