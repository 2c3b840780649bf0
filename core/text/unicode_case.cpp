/*
 * Upper-cases text one code point at a time. upper_case_of tries hand-written range rules for the
 * Latin, Greek, Cyrillic and full-width blocks, then hands any other value up to U+10FFFF to
 * towupper. to_upper_unicode walks the bytes with the lenient AnyLength decoder and re-encodes
 * only the characters that change.
 */
#include "core/text/unicode_case.h"

#include <cstdint>
#include <cwctype>

#include "core/text/utf8.h"

namespace kelvix {

char32_t upper_case_of(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x39C;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c == 0x131) return U'I';
    if (c == 0x17F) return U'S';
    // In these ranges the capital sits on the even code point, so an odd one steps down by one:
    // 0x101 gives 0x100, and 0x100 stays.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c & 1) ? c - 1 : c;
    if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
    if (c > 0x10FFFF) return c;
    wint_t u = std::towupper(static_cast<wint_t>(c));
    return u ? static_cast<char32_t>(u) : c;
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto [cp, len] = decode_utf8(text, i, Utf8Forms::AnyLength);
        // An undecodable byte is copied alone, and the walk moves on by one byte.
        if (len == 0) {
            out += text[i++];
            continue;
        }
        if (cp == 0xDF) {  // sharp s has no single upper-case letter
            out += "SS";
        } else if (char32_t up = upper_case_of(cp); up != cp) {
            append_utf8(out, up);
        } else {
            // Unchanged characters keep their original bytes, so the over-long C1 81 is not
            // re-encoded as a plain 'A'.
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace kelvix
