#include "core/text/unicode_case.h"

#include <gtest/gtest.h>

namespace kelvix {
namespace {

TEST(UnicodeCase, SimpleUpperCaseMappingWithSharpS) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"aapl", "AAPL"},
        {"brk.b 1", "BRK.B 1"},
        {"stra\u00dfe", "STRASSE"},
        {"\u00e9t\u00e9 \u00ff \u00b5", "\u00c9T\u00c9 \u0178 \u039c"},
        {"\u0131\u017f\u0101\u013a\u017e", "IS\u0100\u0139\u017d"},
        {"\u0138\u0149\u0178", "\u0138\u0149\u0178"},  // no upper case of their own
        {"\u03ac", "\u0386"},                          // alpha with tonos
        {"\u03ad\u03ae\u03af\u03cc\u03cd\u03ce", "\u0388\u0389\u038a\u038c\u038e\u038f"},
        {"\u03b1\u03c2\u03c3\u03ca\u03cb", "\u0391\u03a3\u03a3\u03aa\u03ab"},
        {"\u0430\u044f\u0451\u045f", "\u0410\u042f\u0401\u040f"},
        {"\u0461", "\u0460"},  // Cyrillic omega
        {"\u0481\u048b\u04bf", "\u0480\u048a\u04be"},
        {"\uff41\uff5a", "\uff21\uff3a"},  // full-width a and z
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.want) << c.in;
}

TEST(UnicodeCase, BytesOutsideWellFormedSequencesStayAsTheyWere) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"a\xffz", "A\xffZ"},
        {"\xc3", "\xc3"},      // cut short
        {"\xc3(a", "\xc3(A"},  // no continuation byte
        {"\x80"
         "a",
         "\x80"
         "A"},                                     // a lone continuation byte
        {"\xc1\x81", "\xc1\x81"},                  // over-long, and its character has no upper case
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvix
