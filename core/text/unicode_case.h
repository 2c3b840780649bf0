// Upper-casing of UTF-8 text: order symbols typed by the user and status words from the brokers.
#pragma once

#include <string>
#include <string_view>

namespace kelvix {

// The simple upper-case mapping of one code point (itself when it has none). Latin, Greek,
// Cyrillic and the full-width Latin letters are mapped here; any other character goes to the C
// library, whose tables follow the same mapping once the program runs under a UTF-8 locale.
char32_t upper_case_of(char32_t c);

// The text upper-cased code point by code point, except that "ß" becomes "SS". A byte that does
// not start a well-formed sequence, and a sequence whose character has no upper case, are copied
// as they were.
std::string to_upper_unicode(std::string_view text);

}  // namespace kelvix
