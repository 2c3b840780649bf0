// A hotkey binding as the configuration holds it: its texts as the file writes them, and what
// they were read as when the binding was made (the key chord and the action), so that a key press
// never reads the texts again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvix {

// The key a chord names; None for a text that names no key (a function key, a word of two
// letters), which matches no key press.
enum class ChordKey : uint8_t { None, Char, Enter, Esc, Tab, Backspace, Up, Down, Left, Right };

// The modifiers a chord names, as bits; the terminal's key model uses the same ones.
inline constexpr uint8_t kChordShift = 1;
inline constexpr uint8_t kChordControl = 2;
inline constexpr uint8_t kChordAlt = 4;

struct KeyChord {
    ChordKey key = ChordKey::None;
    char32_t ch = 0;  // the character, for ChordKey::Char
    uint8_t mods = 0;
    bool operator==(const KeyChord&) const = default;
};

// A binding's key text ("Shift+C", "Ctrl+Alt+Enter") as a key and a set of modifiers: the parts
// before the last "+" name modifiers ("Shift", "Ctrl", "Alt", written exactly so; other words are
// dropped), the last part a character of one byte or a key name (Enter, Esc, Tab, Backspace, Up,
// Down, Left, Right, Space).
KeyChord parse_chord(std::string_view text);

// What a binding does. Unknown: an action text that names none of the four; the binding keeps the
// text, for the message its key press shows.
enum class HotkeyAction : uint8_t { LimitBuy, LimitSell, CloseHalf, ClosePosition, Unknown };
HotkeyAction parse_hotkey_action(std::string_view text);

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    // Read from `key` and `action` when the binding is made: the texts come first, so a binding
    // written as {key, action, quantity, offset} has both. A binding whose texts are set one by
    // one afterwards (the file's reader) is made again from them.
    KeyChord chord = parse_chord(key);
    HotkeyAction kind = parse_hotkey_action(action);
    bool operator==(const HotkeyBinding&) const = default;
};

}  // namespace kelvix
