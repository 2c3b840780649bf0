// Key model and the decoder that turns terminal input into key presses.
//
// Input arrives either as ncurses get_wch() results (keypad on: sequences the
// terminfo entry knows come as KEY_* codes, everything else as characters) or
// as raw bytes. Both paths go through the same character-level state machine,
// so an escape sequence ncurses does not know (Shift+Up "ESC [1;2A" on many
// terminals) is swallowed whole instead of typing "1;2A".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/utf8.h"

namespace kelvix::tui {

enum class KeyCode {
    Char,
    Enter,
    Esc,
    Tab,
    BackTab,
    Backspace,
    Delete,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    F,
    Unknown,
};

enum Mod : uint8_t {
    MOD_NONE = 0,
    MOD_SHIFT = 1,
    MOD_CONTROL = 2,
    MOD_ALT = 4,
};

struct KeyEvent {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0;  // the character when code is Char, else 0
    uint8_t mods = MOD_NONE;
    int fn = 0;  // the function key number when code is F, else 0

    bool operator==(const KeyEvent&) const = default;
};

// The most characters a paste event carries. No field takes more, and a paste of megabytes
// must not be held in memory while it streams in.
inline constexpr std::size_t kMaxPasteChars = 64;

// One thing the terminal reported: a key press, a size change, a paste, or nothing (the poll
// timed out, or the input was swallowed as an unknown sequence).
struct TermEvent {
    enum class Kind { None, Key, Resize, Paste };
    Kind kind = Kind::None;
    KeyEvent key{};
    // A paste's text (UTF-8): what the terminal sent between its paste markers, without control
    // characters (line breaks, tabs, ESC), cut after kMaxPasteChars characters.
    std::string text;

    static TermEvent none() { return {}; }
    static TermEvent resize() { return {Kind::Resize, {}, {}}; }
    static TermEvent of(KeyEvent k) { return {Kind::Key, k, {}}; }
    static TermEvent paste(std::string t) { return {Kind::Paste, {}, std::move(t)}; }
    bool is_key() const { return kind == Kind::Key; }
    bool is_resize() const { return kind == Kind::Resize; }
    bool is_paste() const { return kind == Kind::Paste; }
};

// Stateful decoder. Feed it input, then take events with next(). When the
// input source has gone quiet (the escape delay passed), call idle(): a lone
// ESC becomes the Esc key and an unfinished sequence is dropped.
//
// A bracketed paste (ESC [200~ ... ESC [201~) is one Paste event, never keys: whatever comes
// between the markers, an ESC, a line break or a whole key sequence included, is text. A pause
// does not end a paste (a terminal behind a slow link sends one in pieces); only its end marker
// does, or end_paste() when the caller has waited long enough for it.
class KeyDecoder {
public:
    // One get_wch() result: is_key_code is true for KEY_CODE_YES (value is a
    // KEY_* code), false for OK (value is a wide character).
    void feed_curses(bool is_key_code, uint32_t value);
    // Raw terminal bytes, UTF-8; a multi-byte character may be split across calls.
    void feed_bytes(std::string_view bytes);
    // One decoded character (as if typed).
    void feed_char(char32_t c);
    // The input source has nothing more right now.
    void idle();

    bool has_event() const { return !out_.empty(); }
    // The oldest pending event, or a None event when there is none.
    TermEvent next();
    // True while input is buffered that idle() would resolve (a lone ESC, a
    // partial sequence, a partial UTF-8 character), and while a paste is under way.
    bool pending() const;
    // Inside a paste whose end marker has not come yet.
    bool in_paste() const { return state_ == State::Paste; }
    // Gives up waiting for the end marker: what the paste held so far becomes its Paste event.
    void end_paste();

private:
    enum class State { Ground, Esc, Csi, Ss3, Paste };
    void emit(KeyEvent k);
    void finish_csi(char32_t final_byte);
    void finish_ss3(char32_t final_byte);
    void ground_char(char32_t c, uint8_t extra_mods);
    void paste_char(char32_t c);
    void keep_pasted(char32_t c);

    State state_ = State::Ground;
    std::string csi_params_;  // parameter and intermediate bytes of a CSI sequence
    Utf8Stream utf8_;
    std::deque<TermEvent> out_;
    std::string paste_;             // the paste's text so far
    std::size_t paste_chars_ = 0;   // characters in paste_
    std::size_t paste_marker_ = 0;  // characters of the end marker matched so far
};

// Decodes one chunk of raw bytes read together, treating the end of the chunk
// as an input pause (so a trailing ESC is the Esc key).
std::deque<TermEvent> decode_keys(std::string_view bytes);

// "Ctrl+Shift+Up", "a", "Alt+x", "F5": a short text for debug lines and tests.
std::string describe(const KeyEvent& k);

}  // namespace kelvix::tui
