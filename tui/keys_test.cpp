#include "tui/keys.h"

#include <curses.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvix::tui {
namespace {

std::vector<std::string> keys_of(std::string_view bytes) {
    std::vector<std::string> out;
    for (const TermEvent& e : decode_keys(bytes)) out.push_back(e.is_key() ? describe(e.key) : "?");
    return out;
}

using Keys = std::vector<std::string>;

TEST(KeyDecoder, RawBytes) {
    struct Case {
        std::string_view bytes;
        Keys keys;
    } cases[] = {
        {"q", {"q"}},
        {"C", {"Shift+C"}},  // upper case carries SHIFT, so "Shift+C" bindings match
        {"!", {"!"}},
        {"\x03", {"Ctrl+c"}},
        {"\x1A", {"Ctrl+z"}},
        {"\t", {"Tab"}},
        {"\r", {"Enter"}},
        {"\n", {"Enter"}},
        {"\x7F", {"Backspace"}},
        {"\x08", {"Backspace"}},
        {"\x1B", {"Esc"}},  // alone at the end of the input: the Esc key
        {"\x1B"
         "x",
         {"Alt+x"}},
        {"\x1B"
         "X",
         {"Alt+Shift+X"}},
        {"\x1B\x1B", {"Esc", "Esc"}},
        {"\x1B[A", {"Up"}},
        {"\x1B[1;2A", {"Shift+Up"}},  // must not type "1;2A"
        {"\x1B[1;5D", {"Ctrl+Left"}},
        {"\x1B[1;3C", {"Alt+Right"}},
        {"\x1BOA", {"Up"}},
        {"\x1BOP", {"F1"}},
        {"\x1B[15~", {"F5"}},
        {"\x1B[24;2~", {"Shift+F12"}},
        {"\x1B[3~", {"Delete"}},
        {"\x1B[5~", {"PageUp"}},
        {"\x1B[Z", {"Shift+BackTab"}},
        {"\x1B[H", {"Home"}},
        {"\x1B[27;5;99~", {"Ctrl+c"}},  // modifyOtherKeys
        {"\x1B[99;5u", {"Ctrl+c"}},     // CSI u
        {"\x1B[", {"Alt+["}},
        {"\xC3\xA9", {"é"}},
        {"\xE2\x96\xB2"
         "a",
         {"▲", "a"}},
        {" ", {"Space"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.bytes), c.keys) << "input of " << c.bytes.size() << " bytes";
}

TEST(KeyDecoder, UnknownAndForeignSequencesAreSwallowedWhole) {
    // Each of these is followed by "a" to show the decoder is back in step afterwards.
    const std::string_view swallowed[] = {
        "\x1B[1;2X",          // unknown final byte
        "\x1B[200~",          // bracketed-paste start marker
        "\x1B[<0;10;5M",      // SGR mouse report
        "\x1B[?1;2c",         // device attributes answer
        "\x1B[I",             // focus in
        "\x1B[99;99;99;99H",  // too many parameters for a key
        "\x1BOz",             // unknown SS3
        "\xC2\x9B"
        "1;2A",  // 8-bit CSI
    };
    for (std::string_view s : swallowed) {
        std::string input(s);
        const bool ends_key = input ==
                              "\xC2\x9B"
                              "1;2A";
        input += "a";
        const Keys want = ends_key ? Keys{"Shift+Up", "a"} : Keys{"a"};
        EXPECT_EQ(keys_of(input), want) << "sequence of " << s.size() << " bytes";
    }
    // A sequence longer than any real key is dropped, however long it grows.
    std::string huge = "\x1B[";
    huge.append(100000, '1');
    huge += "Aa";
    EXPECT_EQ(keys_of(huge), Keys{"a"});
    // A sequence broken off by a control character keeps that key.
    EXPECT_EQ(keys_of("\x1B[1;\r"), Keys{"Enter"});
    // Invalid UTF-8 types nothing.
    EXPECT_EQ(keys_of("\xFF\xC3(b"), (Keys{"(", "b"}));
}

TEST(KeyDecoder, SplitReadsAreJoined) {
    KeyDecoder d;
    d.feed_bytes("\x1B[1;");
    EXPECT_TRUE(d.pending());
    EXPECT_FALSE(d.has_event());
    d.feed_bytes("2A\xE2\x96");
    EXPECT_EQ(describe(d.next().key), "Shift+Up");
    d.feed_bytes("\xB2");
    EXPECT_EQ(describe(d.next().key), "▲");
    EXPECT_FALSE(d.pending());
    // An ESC that waits: nothing until the input goes quiet.
    d.feed_bytes("\x1B");
    EXPECT_FALSE(d.has_event());
    d.idle();
    EXPECT_EQ(describe(d.next().key), "Esc");
    EXPECT_EQ(d.next().kind, TermEvent::Kind::None);
}

TEST(KeyDecoder, CursesInput) {
    struct Case {
        std::vector<std::pair<bool, uint32_t>> input;
        Keys keys;
    } cases[] = {
        {{{true, KEY_UP}}, {"Up"}},
        {{{true, KEY_BTAB}}, {"Shift+BackTab"}},
        {{{true, KEY_SR}}, {"Shift+Up"}},
        {{{true, KEY_F(5)}}, {"F5"}},
        {{{true, KEY_F(14)}}, {"Shift+F2"}},
        {{{true, KEY_BACKSPACE}}, {"Backspace"}},
        {{{true, KEY_ENTER}}, {"Enter"}},
        {{{true, KEY_MOUSE}}, {}},
        {{{false, 0x1B}, {true, KEY_UP}}, {"Alt+Up"}},
        {{{false, U'Q'}}, {"Shift+Q"}},
        {{{false, U'é'}}, {"é"}},
        {{{false, 0x1B}, {false, U'['}, {false, U'1'}, {false, U';'}, {false, U'2'}, {false, U'A'}}, {"Shift+Up"}},
        {{{false, 0x1B}, {false, U'['}, {true, KEY_DOWN}}, {"Down"}},  // broken sequence, key kept
    };
    for (const auto& c : cases) {
        KeyDecoder d;
        for (auto [is_code, v] : c.input) d.feed_curses(is_code, v);
        d.idle();
        Keys got;
        while (d.has_event()) got.push_back(describe(d.next().key));
        EXPECT_EQ(got, c.keys);
    }
}

TEST(KeyDecoder, ResizeIsAnEventButNoKey) {
    KeyDecoder d;
    d.feed_curses(false, 0x1B);
    d.feed_curses(true, KEY_RESIZE);
    EXPECT_EQ(describe(d.next().key), "Esc");  // the pending ESC is settled first
    const TermEvent e = d.next();
    EXPECT_TRUE(e.is_resize());
    EXPECT_FALSE(e.is_key());
}

}  // namespace
}  // namespace kelvix::tui
