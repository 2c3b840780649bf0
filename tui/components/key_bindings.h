// The key tables of the screens. Each screen has one table, and each row of it holds the keys it
// takes, its label in the screen's legend, whether it acts now (or the text that says why not) and
// what it does; the same rows route a key press and write the legend, so the two cannot disagree.
// The configured hotkeys, parsed when the configuration is read, match key presses here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/hotkey.h"
#include "tui/keys.h"

namespace kelvix::tui {

// A key a row takes: a key code, and for a character the character (0: any character). The
// screens act by key code alone: modifiers count only for hotkeys, so Ctrl+C is the c key.
struct KeyName {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0;

    constexpr bool takes(const KeyEvent& k) const {
        return k.code == code && (code != KeyCode::Char || ch == 0 || k.ch == ch);
    }
};

constexpr KeyName named(KeyCode code) { return KeyName{code, 0}; }
constexpr KeyName letter(char32_t ch) { return KeyName{KeyCode::Char, ch}; }
// Any character: the typing of a form's text field.
inline constexpr KeyName kAnyChar{KeyCode::Char, 0};

// The keys of one row: one legend entry may stand for several (↑↓/jk, ←→ Space).
struct KeyNames {
    std::array<KeyName, 4> names{};
    std::size_t count = 0;

    constexpr KeyNames() = default;
    constexpr KeyNames(std::initializer_list<KeyName> list) {
        for (KeyName n : list) names[count++] = n;
    }
    constexpr bool take(const KeyEvent& k) const {
        for (std::size_t i = 0; i < count; ++i)
            if (names[i].takes(k)) return true;
        return false;
    }
};

// Where the session stands, as the main view's legend tells the states apart.
enum class Connection : uint8_t { Disconnected, Connecting, Connected };

constexpr uint8_t listed_in(std::initializer_list<Connection> states) {
    uint8_t bits = 0;
    for (Connection c : states) bits |= static_cast<uint8_t>(1u << static_cast<unsigned>(c));
    return bits;
}
inline constexpr uint8_t kListedAlways =
    listed_in({Connection::Disconnected, Connection::Connecting, Connection::Connected});

// What became of a key press.
enum class KeyOutcome : uint8_t {
    None,    // no row took it, or the row that matched left it to the rows after it
    Done,    // a row acted on it, or refused it and said why
    Edited,  // a row changed what the form holds
    Close,   // the popup closes
    Quit,    // the trader asked to quit
};

// One row of a screen's table. `At` is the screen at a key press: its state and what it sees,
// with `say(text)` showing a refusal where that screen shows its messages.
template <class At>
struct KeyBinding {
    KeyNames keys;  // none: a note of the legend that takes no key
    // The legend's text for the row; empty: the legend does not name it.
    std::string_view label;
    // The states of the session in which the legend names it (bits of listed_in).
    uint8_t listed = kListedAlways;
    // Why the row does nothing now: the text the screen shows (an empty one shows nothing), or
    // none when it acts. Null: it always acts.
    std::optional<std::string> (*refusal)(const At&) = nullptr;
    // Acts on the press; KeyOutcome::None leaves it to the rows after this one.
    KeyOutcome (*act)(At&, const KeyEvent&) = nullptr;
};

// Hands a key press to the first row that takes it: a row that refuses says why, and nothing else
// happens; KeyOutcome::None when no row acted on it.
template <class At, std::size_t N>
KeyOutcome dispatch(const std::array<KeyBinding<At>, N>& rows, At& at, const KeyEvent& key) {
    for (const KeyBinding<At>& row : rows) {
        if (!row.keys.take(key)) continue;
        if (row.refusal) {
            if (std::optional<std::string> why = row.refusal(at)) {
                if (!why->empty()) at.say(std::move(*why));
                return KeyOutcome::Done;
            }
        }
        const KeyOutcome out = row.act(at, key);
        if (out != KeyOutcome::None) return out;
    }
    return KeyOutcome::None;
}

// The legend: `lead`, then the labels of the rows named in `state`, in table order, `sep` between them.
template <class At, std::size_t N>
std::string legend(const std::array<KeyBinding<At>, N>& rows, std::string_view lead, std::string_view sep,
                   Connection state = Connection::Connected) {
    const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(state));
    std::string out(lead);
    bool first = true;
    for (const KeyBinding<At>& row : rows) {
        if (row.label.empty() || (row.listed & bit) == 0) continue;
        if (!first) out += sep;
        first = false;
        out += row.label;
    }
    return out;
}

// The label of the first row that takes `key` (empty when none does).
template <class At, std::size_t N>
constexpr std::string_view label_of(const std::array<KeyBinding<At>, N>& rows, KeyName key) {
    const KeyEvent press{key.code, key.ch, MOD_NONE, 0};
    for (const KeyBinding<At>& row : rows)
        if (row.keys.take(press)) return row.label;
    return {};
}

// A configured chord matches a key press with the same key when the chord's modifiers equal the
// press's, or the press's with SHIFT added: "Shift+!" matches "!" however the terminal reports it,
// a bare "!" does not match "!" reported with SHIFT.
bool chord_matches(const KeyChord& chord, const KeyEvent& key);

}  // namespace kelvix::tui
