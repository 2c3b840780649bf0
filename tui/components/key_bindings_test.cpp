// The key tables on a small screen of their own: which row a press reaches, what a refusal shows,
// and the legend the same rows write; and how a configured chord matches a press.
#include "tui/components/key_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvix::tui {
namespace {

KeyEvent key(KeyCode c, uint8_t mods = MOD_NONE) { return KeyEvent{c, 0, mods, 0}; }
KeyEvent ch(char32_t c, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::Char, c, mods, 0}; }

// A screen that writes down what its rows did.
struct Probe {
    bool open = false;
    std::vector<std::string> acted;
    std::vector<std::string> said;
    void say(std::string text) { said.push_back(std::move(text)); }
};

using Row = KeyBinding<Probe>;

constexpr std::array<Row, 6> kRows{{
    {{}, "note", listed_in({Connection::Connecting}), nullptr, nullptr},
    {{named(KeyCode::Up), letter(U'k')},
     "↑/k:up",
     kListedAlways,
     nullptr,
     [](Probe& p, const KeyEvent& k) {
         p.acted.push_back(k.code == KeyCode::Up ? "up" : "k");
         return KeyOutcome::Done;
     }},
    {{letter(U'o')},
     "o:open",
     listed_in({Connection::Connected}),
     [](const Probe& p) -> std::optional<std::string> {
         if (p.open) return std::nullopt;
         return std::string("Not open");
     },
     [](Probe& p, const KeyEvent&) {
         p.acted.push_back("o");
         return KeyOutcome::Close;
     }},
    // Silent when closed; leaves a space to the typing row below.
    {{named(KeyCode::Enter), letter(U' ')},
     "Enter:go",
     kListedAlways,
     [](const Probe& p) -> std::optional<std::string> {
         if (p.open) return std::nullopt;
         return std::string();
     },
     [](Probe& p, const KeyEvent& k) {
         if (k.code == KeyCode::Char) return KeyOutcome::None;
         p.acted.push_back("enter");
         return KeyOutcome::Done;
     }},
    {{kAnyChar},
     "",
     kListedAlways,
     nullptr,
     [](Probe& p, const KeyEvent& k) {
         p.acted.push_back(std::string("typed ") + static_cast<char>(k.ch));
         return KeyOutcome::Edited;
     }},
    {{letter(U'z')},
     "z:never",
     0,
     nullptr,
     [](Probe& p, const KeyEvent&) {
         p.acted.push_back("z");
         return KeyOutcome::Done;
     }},
}};

TEST(KeyTable, APressGoesToTheFirstRowThatTakesIt) {
    struct Case {
        KeyEvent press;
        bool open;
        KeyOutcome want;
        std::vector<std::string> acted, said;
    } cases[] = {
        {key(KeyCode::Up), false, KeyOutcome::Done, {"up"}, {}},
        {ch(U'k', MOD_CONTROL), false, KeyOutcome::Done, {"k"}, {}},  // by key code: modifiers play no part
        {ch(U'o'), false, KeyOutcome::Done, {}, {"Not open"}},        // refused: says why, acts not
        {ch(U'o'), true, KeyOutcome::Close, {"o"}, {}},
        {key(KeyCode::Enter), false, KeyOutcome::Done, {}, {}},  // refused without a word
        {key(KeyCode::Enter), true, KeyOutcome::Done, {"enter"}, {}},
        {ch(U' '), true, KeyOutcome::Edited, {"typed  "}, {}},  // left to the row after it
        {ch(U'z'), true, KeyOutcome::Edited, {"typed z"}, {}},  // an earlier row wins
        {key(KeyCode::Tab), true, KeyOutcome::None, {}, {}},
        {key(KeyCode::Down), true, KeyOutcome::None, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.press));
        Probe p;
        p.open = c.open;
        EXPECT_EQ(dispatch(kRows, p, c.press), c.want);
        EXPECT_EQ(p.acted, c.acted);
        EXPECT_EQ(p.said, c.said);
    }
}

TEST(KeyTable, TheLegendIsTheLabelsOfTheRowsNamedInTheState) {
    EXPECT_EQ(legend(kRows, " ", "  ", Connection::Connected), " ↑/k:up  o:open  Enter:go");
    EXPECT_EQ(legend(kRows, "  ", "   ", Connection::Connecting), "  note   ↑/k:up   Enter:go");
    EXPECT_EQ(legend(kRows, "", "|", Connection::Disconnected), "↑/k:up|Enter:go");
    EXPECT_EQ(label_of(kRows, named(KeyCode::Enter)), "Enter:go");
    EXPECT_EQ(label_of(kRows, letter(U'z')), "");  // the typing row comes first and has none
    EXPECT_EQ(label_of(kRows, named(KeyCode::Tab)), "");
}

TEST(HotkeyChord, MatchesItsModifiersOrThoseWithShiftAdded) {
    struct Case {
        const char* binding;
        KeyEvent press;
        bool match;
    } cases[] = {
        {"Shift+C", ch(U'C', MOD_SHIFT), true},
        {"Shift+!", ch(U'!', MOD_SHIFT), true},
        {"Shift+!", ch(U'!'), true},
        {"!", ch(U'!', MOD_SHIFT), false},
        {"!", ch(U'!'), true},
        {"Ctrl+x", ch(U'x', MOD_CONTROL), true},
        {"Ctrl+x", ch(U'x'), false},
        {"x", ch(U'x', MOD_CONTROL), false},
        {"Ctrl+Shift+x", ch(U'x', MOD_CONTROL), true},
        {"C", ch(U'c'), false},
        {"Enter", key(KeyCode::Enter), true},
        {"Enter", ch(U'E'), false},
        {"F5", KeyEvent{KeyCode::F, 0, MOD_NONE, 5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chord_matches(parse_chord(c.binding), c.press), c.match) << c.binding << " vs " << describe(c.press);
    }
}

}  // namespace
}  // namespace kelvix::tui
