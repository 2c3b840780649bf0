/*
 * Checks that key texts and action texts are read as the header describes, including texts that
 * read as no key or as an unknown action. Also checks that every way a HotkeyBinding comes into
 * being (a brace literal, both inline forms in the file, an array of tables, the default list)
 * arrives with chord and kind already filled in.
 */
#include "core/config/hotkey.h"

#include <gtest/gtest.h>

#include "core/config/config.h"

namespace kelvix {
namespace {

TEST(HotkeyChord, ParsesModifiersAndKeyNames) {
    struct Case {
        const char* text;
        KeyChord want;
    } cases[] = {
        {"Shift+C", {ChordKey::Char, U'C', kChordShift}},
        {"Ctrl+Alt+x", {ChordKey::Char, U'x', kChordControl | kChordAlt}},
        {"shift+b", {ChordKey::Char, U'b', 0}},  // modifier names are case-sensitive
        {"Space", {ChordKey::Char, U' ', 0}},
        {"Alt+Enter", {ChordKey::Enter, 0, kChordAlt}},
        {"Esc", {ChordKey::Esc, 0, 0}},
        {"Ctrl+Backspace", {ChordKey::Backspace, 0, kChordControl}},
        {"Shift+Up", {ChordKey::Up, 0, kChordShift}},
        {"+", {ChordKey::None, 0, 0}},  // two empty parts: no key
        {"F5", {ChordKey::None, 0, 0}},
        {"enter", {ChordKey::None, 0, 0}},
        {"", {ChordKey::None, 0, 0}},
        {"é", {ChordKey::None, 0, 0}},                 // two bytes: not a one-byte key
        {"Shift+", {ChordKey::None, 0, kChordShift}},  // the key part is empty
        {"Alt+1", {ChordKey::Char, U'1', kChordAlt}},
        {"Meta+Tab", {ChordKey::Tab, 0, 0}},  // unknown modifier words are dropped
        {"Ctrl+Shift+Alt+Space", {ChordKey::Char, U' ', kChordControl | kChordShift | kChordAlt}},
    };
    // Each failing expectation prints its input text, so a broken case names itself.
    for (const auto& c : cases) EXPECT_EQ(parse_chord(c.text), c.want) << c.text;
}

TEST(HotkeyAction, TheFourNamesAreExactAndAnyOtherIsKeptAsText) {
    struct Case {
        const char* text;
        HotkeyAction want;
    } cases[] = {
        {"limit_buy", HotkeyAction::LimitBuy},
        {"limit_sell", HotkeyAction::LimitSell},
        {"close_half", HotkeyAction::CloseHalf},
        {"close_position", HotkeyAction::ClosePosition},
        {"Limit_Buy", HotkeyAction::Unknown},
        {"limit_buy ", HotkeyAction::Unknown},
        {"", HotkeyAction::Unknown},
        {"flatten_all", HotkeyAction::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hotkey_action(c.text), c.want) << c.text;
        // Aggregate initialisation sets key and action first. Only then do chord and kind run
        // their default member initializers on those texts, and the next check relies on that
        // order.
        const HotkeyBinding b{"a", c.text, std::nullopt, std::nullopt};
        EXPECT_EQ(b.kind, c.want) << c.text;
        EXPECT_EQ(b.action, c.text);  // the text stays, for "Unknown hotkey action: …"
    }
}

// However a binding comes to be (the file in any of its forms, the defaults, a literal), its
// chord and action are read with it, never later.
TEST(HotkeyBinding, IsReadWhenItIsMade) {
    // The first binding is an inline table and the second is an array in field order: key, action,
    // quantity, price_offset.
    auto c = Config::parse(
        "hotkeys = [{ key = \"Alt+Enter\", action = \"close_half\" }, [\"Shift+b\", \"limit_sell\", 1, 0.5]]\n"
        "[broker]\nbase_url = \"u\"\n");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(c->hotkeys.size(), 2u);
    EXPECT_EQ(c->hotkeys[0].chord, (KeyChord{ChordKey::Enter, 0, kChordAlt}));
    EXPECT_EQ(c->hotkeys[0].kind, HotkeyAction::CloseHalf);
    EXPECT_EQ(c->hotkeys[1].chord, (KeyChord{ChordKey::Char, U'b', kChordShift}));
    EXPECT_EQ(c->hotkeys[1].kind, HotkeyAction::LimitSell);

    // This is an [[hotkeys]] array of tables whose texts name no key and no known action. The
    // chord is compared with what parse_chord gives for the same text rather than with a literal.
    auto table = Config::parse("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"F5\"\naction = \"x\"\n");
    ASSERT_TRUE(table) << table.error().text();
    EXPECT_EQ(table->hotkeys.at(0).chord, parse_chord("F5"));
    EXPECT_EQ(table->hotkeys.at(0).kind, HotkeyAction::Unknown);

    // The indices assume the default list keeps its order: the Shift '!' chord first, the Alt '1'
    // chord third, and close_position sixth.
    const std::vector<HotkeyBinding> defaults = default_hotkeys();
    ASSERT_EQ(defaults.size(), 6u);
    EXPECT_EQ(defaults[0].chord, (KeyChord{ChordKey::Char, U'!', kChordShift}));
    EXPECT_EQ(defaults[2].chord, (KeyChord{ChordKey::Char, U'1', kChordAlt}));
    EXPECT_EQ(defaults[5].kind, HotkeyAction::ClosePosition);
}

}  // namespace
}  // namespace kelvix
