/*
 * Stores typed and pasted characters in a text field. Each character is checked against the
 * control set, passed through the optional filter (which may replace or refuse it), and stored
 * only below kFieldMaxChars. A paste goes through the same path one decoded character at a time.
 */
#include "tui/components/text_input.h"

#include "core/text/utf8.h"
#include "tui/widgets/text.h"

namespace kelvix::tui {

namespace {

// C0 controls, DEL and the C1 range, plus the Unicode line and paragraph separators.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029; }

}  // namespace

bool type_into_field(std::string& field, char32_t c, FieldFilter filter) {
    if (is_control(c)) return false;
    if (filter) {
        const std::optional<char32_t> kept = filter(c);
        if (!kept) return false;
        c = *kept;
    }
    if (utf8_char_count(field) >= kFieldMaxChars) return false;
    widgets::append_utf8(field, c);
    return true;
}

bool paste_into_field(std::string& field, std::string_view text, FieldFilter filter) {
    bool stored = false;
    for (std::size_t pos = 0; pos < text.size();) {
        // Stopping once the field is full avoids decoding the rest of a long paste.
        if (utf8_char_count(field) >= kFieldMaxChars) break;
        stored |= type_into_field(field, widgets::next_char(text, pos), filter);
    }
    return stored;
}

}  // namespace kelvix::tui
