/*
 * Matches a configured hotkey chord to a key press by mapping the press's key code onto the
 * chord's keys and comparing modifier bits directly.
 */
#include "tui/components/key_bindings.h"

namespace kelvix::tui {

namespace {

// chord_matches compares the two modifier sets as raw bits, so their flag values must be
// identical.
static_assert(MOD_SHIFT == kChordShift && MOD_CONTROL == kChordControl && MOD_ALT == kChordAlt,
              "a chord's modifier bits are the key model's");

// The key a chord would name for a press; None for one no chord can name (function keys, BackTab).
ChordKey chord_key(KeyCode code) {
    switch (code) {
        case KeyCode::Char: return ChordKey::Char;
        case KeyCode::Enter: return ChordKey::Enter;
        case KeyCode::Esc: return ChordKey::Esc;
        case KeyCode::Tab: return ChordKey::Tab;
        case KeyCode::Backspace: return ChordKey::Backspace;
        case KeyCode::Up: return ChordKey::Up;
        case KeyCode::Down: return ChordKey::Down;
        case KeyCode::Left: return ChordKey::Left;
        case KeyCode::Right: return ChordKey::Right;
        default: return ChordKey::None;
    }
}

}  // namespace

bool chord_matches(const KeyChord& chord, const KeyEvent& key) {
    // A chord naming no key matches nothing, and neither does a press with no chord key, such as
    // F5.
    if (chord.key == ChordKey::None || chord.key != chord_key(key.code)) return false;
    if (chord.key == ChordKey::Char && chord.ch != key.ch) return false;
    // Chord Ctrl+Shift matches a Ctrl press (Ctrl|Shift equals it), but chord Ctrl fails a
    // Ctrl+Shift press.
    return chord.mods == key.mods || chord.mods == (key.mods | MOD_SHIFT);
}

}  // namespace kelvix::tui
