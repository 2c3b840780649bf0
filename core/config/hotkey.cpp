/*
 * Turns a binding's key text and action text into the values a key press is matched against. The
 * key text is split at every '+'; all parts but the last are looked up as modifier bits, and the
 * last part is read as a single byte or a key name. The action text is compared whole against four
 * names. Neither function fails: text it does not know gives ChordKey::None or
 * HotkeyAction::Unknown.
 */
#include "core/config/hotkey.h"

#include <vector>

namespace kelvix {

KeyChord parse_chord(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The loop always pushes at least one part, so parts.back() below never reads an empty vector.
    // "Ctrl+Alt+x" gives Ctrl, Alt and x, and "+" gives two empty parts.
    for (;;) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    KeyChord c;
    // The bound stops before the last part, which names the key. For "Ctrl+Alt+x", mods becomes 2
    // | 4 = 6.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Shift") c.mods |= kChordShift;
        else if (parts[i] == "Alt") c.mods |= kChordAlt;
        else if (parts[i] == "Ctrl") c.mods |= kChordControl;
    }
    std::string_view last = parts.back();
    // The test is on bytes, so a character written in two UTF-8 bytes names no key.
    if (last.size() == 1) {
        c.key = ChordKey::Char;
        c.ch = static_cast<unsigned char>(last[0]);
    } else if (last == "Enter") c.key = ChordKey::Enter;
    else if (last == "Esc") c.key = ChordKey::Esc;
    else if (last == "Tab") c.key = ChordKey::Tab;
    else if (last == "Backspace") c.key = ChordKey::Backspace;
    else if (last == "Up") c.key = ChordKey::Up;
    else if (last == "Down") c.key = ChordKey::Down;
    else if (last == "Left") c.key = ChordKey::Left;
    else if (last == "Right") c.key = ChordKey::Right;
    else if (last == "Space") {
        c.key = ChordKey::Char;
        c.ch = U' ';
    }
    // Any other last part, including the empty one left by "Shift+" or "+", leaves key as None
    // while keeping the modifiers already read. So '+' itself can never be the key.
    return c;
}

HotkeyAction parse_hotkey_action(std::string_view text) {
    if (text == "limit_buy") return HotkeyAction::LimitBuy;
    if (text == "limit_sell") return HotkeyAction::LimitSell;
    if (text == "close_half") return HotkeyAction::CloseHalf;
    if (text == "close_position") return HotkeyAction::ClosePosition;
    return HotkeyAction::Unknown;
}

}  // namespace kelvix
