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
        "\x1B[201~",          // a paste's end marker with no paste begun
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

// Every event as text: a key's description, "<paste:TEXT>", "<resize>".
std::vector<std::string> events_of(KeyDecoder& d) {
    std::vector<std::string> out;
    while (d.has_event()) {
        const TermEvent e = d.next();
        if (e.is_key()) out.push_back(describe(e.key));
        else if (e.is_paste()) out.push_back("<paste:" + e.text + ">");
        else if (e.is_resize()) out.push_back("<resize>");
    }
    return out;
}

std::vector<std::string> events_of(std::string_view bytes) {
    KeyDecoder d;
    d.feed_bytes(bytes);
    d.idle();
    return events_of(d);
}

// A paste is text: nothing between its markers acts as a key, whatever it spells.
TEST(KeyDecoderPaste, IsOneEventOfTextNeverKeys) {
    struct Case {
        std::string_view bytes;
        Keys events;
    } cases[] = {
        {"\x1B[200~Nice!\x1B[201~", {"<paste:Nice!>"}},
        {"\x1B[200~xyz\x1B[201~q", {"<paste:xyz>", "q"}},  // keys after it are keys again
        {"\x1B[200~5\r\n000\x1B[201~", {"<paste:5000>"}},  // line breaks: no Enter
        {"\x1B[200~a\tb\x7F\x03"
         "c\x1B[201~",
         {"<paste:abc>"}},                                               // Tab, Backspace, Ctrl+c: dropped
        {"\x1B[200~\x1B\x1B[Ax\x1BOB\x1B[201~", {"<paste:[AxOB>"}},      // ESC and arrows: text
        {"\x1B[200~a\x1B[200~b\x1B[201~c", {"<paste:a[200~b>", "c"}},    // a nested start marker
        {"\x1B[200~a\x1B[201b\x1B[20\x1B[201~", {"<paste:a[201b[20>"}},  // ends that were no end
        {"\x1B[200~\xC2\x85\xE2\x80\xA8\xC2\x9B"
         "1;2A\x1B[201~",
         {"<paste:1;2A>"}},  // NEL, LS, 8-bit CSI
        {"\x1B[200~caf\xC3\xA9 \xE6\x97\xA5\x1B[201~", {"<paste:café 日>"}},
        {"\x1B[200~\x1B[201~", {"<paste:>"}},
        {"\xC2\x9B"
         "200~ab\x1B[201~",
         {"<paste:ab>"}},  // begun with an 8-bit CSI
    };
    for (const auto& c : cases) EXPECT_EQ(events_of(c.bytes), c.events) << "input of " << c.bytes.size() << " bytes";
}

TEST(KeyDecoderPaste, SplitAcrossReadsAndPauses) {
    const std::string input = "\x1B[200~ab\xC3\xA9\r\x1B[A\x1B[201~q";
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        KeyDecoder d;
        d.feed_bytes(std::string_view(input).substr(0, cut));
        // A pause: ends an ESC key outside a paste, but never a paste.
        if (d.in_paste()) d.idle();
        d.feed_bytes(std::string_view(input).substr(cut));
        d.idle();
        EXPECT_EQ(events_of(d), (Keys{"<paste:abé[A>", "q"})) << "cut at " << cut;
    }
    // One byte a read, with a pause after each.
    KeyDecoder d;
    for (char b : input) {
        d.feed_bytes(std::string_view(&b, 1));
        if (d.in_paste()) d.idle();
    }
    d.idle();
    EXPECT_EQ(events_of(d), (Keys{"<paste:abé[A>", "q"}));
}

// A terminal that never sends the end marker: what follows stays text until the caller gives up
// on it; then keys are keys again and a late marker does nothing.
TEST(KeyDecoderPaste, UnterminatedUntilGivenUp) {
    KeyDecoder d;
    d.feed_bytes("\x1B[200~Nice");
    d.idle();
    d.feed_bytes("!xq\x1B");
    d.idle();
    EXPECT_TRUE(d.in_paste());
    EXPECT_TRUE(d.pending());
    EXPECT_FALSE(d.has_event());
    d.end_paste();
    EXPECT_FALSE(d.in_paste());
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(events_of(d), Keys{"<paste:Nice!xq>"});
    d.feed_bytes("\x1B[201~q");
    d.idle();
    EXPECT_EQ(events_of(d), Keys{"q"});
    d.end_paste();  // no paste: nothing
    EXPECT_FALSE(d.has_event());
}

// A paste of any size is held to its first characters while the rest streams through.
TEST(KeyDecoderPaste, HugePasteKeepsItsFirstCharacters) {
    KeyDecoder d;
    d.feed_bytes("\x1B[200~5\n");
    const std::string zeros(1000, '0');
    for (int i = 0; i < 1000; ++i) d.feed_bytes(zeros);  // a million characters
    d.feed_bytes("\x1B[201~x");
    d.idle();
    const TermEvent e = d.next();
    ASSERT_TRUE(e.is_paste());
    EXPECT_EQ(e.text, "5" + std::string(kMaxPasteChars - 1, '0'));
    EXPECT_EQ(describe(d.next().key), "x");
    // Counted in characters, not bytes.
    std::string wide = "\x1B[200~";
    for (int i = 0; i < 100; ++i) wide += "日";
    wide += "\x1B[201~";
    const auto evs = decode_keys(wide);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].text.size(), kMaxPasteChars * 3);
}

// Through ncurses: a sequence it knows arrives as a key code, which inside a paste is no key;
// a resize is still reported and the paste goes on.
TEST(KeyDecoderPaste, CursesKeyCodesInsideAPaste) {
    KeyDecoder d;
    for (char32_t c : std::u32string(U"\x1B[200~a")) d.feed_curses(false, c);
    d.feed_curses(true, KEY_UP);
    d.feed_curses(true, KEY_ENTER);
    d.feed_curses(true, KEY_RESIZE);
    for (char32_t c : std::u32string(U"b\x1B[201~j")) d.feed_curses(false, c);
    d.idle();
    EXPECT_EQ(events_of(d), (Keys{"<resize>", "<paste:ab>", "j"}));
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
