// The key map of the main screen and the configured hotkeys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tui/app.h"
#include "tui/keys.h"

namespace kelvix::tui {

namespace main_view {
// Handles one key press of the main screen; true exactly when the user asked to quit.
bool on_key(App& app, const KeyEvent& key);
}  // namespace main_view

// A binding's key text ("Shift+C", "Ctrl+Alt+Enter") as a key and a set of modifiers. A chord
// without a key never matches.
struct KeyChord {
    std::optional<KeyCode> code;
    char32_t ch = 0;
    uint8_t mods = MOD_NONE;
    bool operator==(const KeyChord&) const = default;
};
KeyChord parse_chord(std::string_view text);
// Same key, and the chord's modifiers equal the press's, or the press's with SHIFT added.
bool chord_matches(const KeyChord& chord, const KeyEvent& key);

// The price a hotkey trades at: ask (buy) or bid (sell), else last, plus the offset.
std::optional<double> get_limit_price(const App& app, std::string_view symbol, bool buy, std::optional<double> offset);

// A hotkey price on the instrument's tick (price_increment, when the account state knows the
// instrument), else on the cent at or above 1.00 and on 0.0001 below.
double round_hotkey_price(const App& app, std::string_view symbol, double price);

// The shortest decimal text that reads back as `v`, never in exponent form ("1", "1.5").
std::string plain_decimal(double v);

// Remembers which order and position the table selections point at, so that they can be put
// back on the same rows after the lists changed underneath them.
struct SelectionAnchor {
    std::optional<std::string> order_key;
    std::optional<std::string> position;
};
SelectionAnchor anchor_selections(const App& app);
// Moves each selection onto its remembered row when that row is still listed, then clamps.
void restore_selections(App& app, const SelectionAnchor& anchor);

// Keeps each table selection and the account picker inside its list.
void clamp_selections(App& app);

}  // namespace kelvix::tui
