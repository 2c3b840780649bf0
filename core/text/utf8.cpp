/*
 * Classifies, decodes, repairs and encodes UTF-8, with well_formed_length as the one strict check.
 * Strict decoding, invalid_utf8_length, is_valid_utf8 and to_valid_utf8 all step by its result:
 * positive for a whole sequence, negative for an invalid subpart. The lenient decoder and the
 * counting and prefix helpers look only at lead and continuation bit patterns. Utf8Stream carries
 * a partial value between feed calls.
 */
#include "core/text/utf8.h"

namespace kelvix {

namespace {

// Length of the well-formed sequence at `i`, or minus the length of its maximal invalid subpart
// (the second byte's range depends on the lead byte: over-long forms, surrogates and values past
// U+10FFFF are cut off there).
int well_formed_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else return -1;
    std::size_t k = 1;
    for (int m = 0; m < need; ++m, ++k) {
        // Returns minus the bytes read so far, lead included: for F0 9F 98 followed by '(' that is
        // -3.
        if (i + k >= s.size()) return -static_cast<int>(k);
        auto b = static_cast<unsigned char>(s[i + k]);
        unsigned char l = m == 0 ? lo : 0x80, h = m == 0 ? hi : 0xBF;
        if (b < l || b > h) return -static_cast<int>(k);
    }
    return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t i, Utf8Forms forms) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    std::size_t len;
    if (forms == Utf8Forms::WellFormed) {
        int l = well_formed_length(s, i);
        if (l <= 0) return {};
        len = static_cast<std::size_t>(l);
    } else {
        // Length comes from the lead's top bits (110, 1110, 11110); this also accepts C0, C1 and
        // F5 to F7, which the strict check refuses.
        len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return {};
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {};
    }
    // The mask keeps the lead's payload bits, 5, 4 or 3 for lengths 2 to 4: C3 A9 gives 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

std::size_t invalid_utf8_length(std::string_view s, std::size_t i) {
    int l = well_formed_length(s, i);
    return l < 0 ? static_cast<std::size_t>(-l) : 1;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        int l = well_formed_length(s, i);
        if (l <= 0) return false;
        i += static_cast<std::size_t>(l);
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        int l = well_formed_length(s, i);
        if (l > 0) {
            out.append(s.data() + i, static_cast<std::size_t>(l));
            i += static_cast<std::size_t>(l);
        } else {
            out += kReplacement;
            // Skipping the whole subpart makes one U+FFFD of it: ED A0 80 stops at A0 with -1,
            // then A0 and 80 each give -1, so three replacements.
            i += static_cast<std::size_t>(-l);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t utf8_char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        // Take one byte, then every continuation byte after it, so the cut never separates them.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

std::optional<char32_t> Utf8Stream::feed(unsigned char b) {
    if (need_ > 0) {
        if ((b & 0xC0) == 0x80) {
            cp_ = (cp_ << 6) | (b & 0x3F);
            if (--need_ > 0) return std::nullopt;
            // The range is judged only once the last byte is in; min_ refuses over-long forms, and
            // the whole sequence is dropped together.
            if (cp_ < min_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF)) return std::nullopt;
            return cp_;
        }
        // No return here, so the interrupting byte falls through and is read as a new start.
        need_ = 0;  // cut short: this byte starts afresh
    }
    if (b < 0x80) return b;
    // Any other byte leaves need_ at zero and is dropped; E0, ED, F0 and F4 leads pass here and
    // are judged on completion.
    if (b >= 0xC2 && b <= 0xDF) cp_ = b & 0x1F, need_ = 1, min_ = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) cp_ = b & 0x0F, need_ = 2, min_ = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
    return std::nullopt;
}

}  // namespace kelvix
