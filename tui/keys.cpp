#include "tui/keys.h"

#include <curses.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "tui/widgets/text.h"

namespace kelvix::tui {

namespace {

// Longest CSI parameter text kept; a longer sequence is still swallowed whole but dropped,
// so a hostile or broken terminal cannot grow the buffer.
constexpr std::size_t kMaxCsiParams = 64;

// What ends a bracketed paste.
constexpr char32_t kPasteEnd[] = {0x1B, U'[', U'2', U'0', U'1', U'~'};
constexpr std::size_t kPasteEndLen = sizeof kPasteEnd / sizeof kPasteEnd[0];

// Pasted characters no field could hold: C0 and C1 controls (line breaks, tabs, ESC), DEL, the
// line and paragraph separators, and values that are no character.
bool dropped_from_paste(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c > 0x10FFFF ||
           (c >= 0xD800 && c <= 0xDFFF);
}

KeyEvent key(KeyCode c, uint8_t mods = MOD_NONE) { return KeyEvent{c, 0, mods, 0}; }
KeyEvent chr(char32_t ch, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::Char, ch, mods, 0}; }
KeyEvent fkey(int n, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::F, 0, mods, n}; }

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 control, 8 meta).
uint8_t xterm_mods(int param) {
    if (param < 2) return MOD_NONE;
    const int bits = param - 1;
    uint8_t m = MOD_NONE;
    if (bits & 1) m |= MOD_SHIFT;
    if (bits & 2) m |= MOD_ALT;
    if (bits & 4) m |= MOD_CONTROL;
    return m;
}

// Splits "1;5" or "27;5;99" into numbers; a field that is not a plain number reads as -1.
// Sub-parameters after ':' are ignored.
std::vector<int> csi_numbers(std::string_view p) {
    std::vector<int> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = p.find(';', start);
        std::string_view field = p.substr(start, end == std::string_view::npos ? p.size() - start : end - start);
        if (auto colon = field.find(':'); colon != std::string_view::npos) field = field.substr(0, colon);
        int v = -1;
        if (!field.empty()) {
            auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
            if (ec != std::errc() || ptr != field.data() + field.size()) v = -1;
        }
        out.push_back(v);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::optional<KeyEvent> tilde_key(int n, uint8_t mods) {
    switch (n) {
        case 1:
        case 7: return key(KeyCode::Home, mods);
        case 2: return key(KeyCode::Insert, mods);
        case 3: return key(KeyCode::Delete, mods);
        case 4:
        case 8: return key(KeyCode::End, mods);
        case 5: return key(KeyCode::PageUp, mods);
        case 6: return key(KeyCode::PageDown, mods);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return fkey(n - 10, mods);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return fkey(n - 11, mods);
        case 23:
        case 24:
        case 25:
        case 26: return fkey(n - 12, mods);
        case 28:
        case 29: return fkey(n - 13, mods);
        case 31:
        case 32:
        case 33:
        case 34: return fkey(n - 14, mods);
        default: return std::nullopt;
    }
}

std::optional<KeyEvent> final_letter_key(char32_t f, uint8_t mods) {
    switch (f) {
        case U'A': return key(KeyCode::Up, mods);
        case U'B': return key(KeyCode::Down, mods);
        case U'C': return key(KeyCode::Right, mods);
        case U'D': return key(KeyCode::Left, mods);
        case U'H': return key(KeyCode::Home, mods);
        case U'F': return key(KeyCode::End, mods);
        case U'P': return fkey(1, mods);
        case U'Q': return fkey(2, mods);
        case U'R': return fkey(3, mods);
        case U'S': return fkey(4, mods);
        default: return std::nullopt;
    }
}

// A plain character with its conventional key meaning (Ctrl+letter bytes, Enter, Tab, ...);
// nullopt for characters that are no key (C1 controls).
std::optional<KeyEvent> char_key(char32_t c, uint8_t mods) {
    switch (c) {
        case 0x0D:
        case 0x0A: return key(KeyCode::Enter, mods);
        case 0x09: return key(KeyCode::Tab, mods);
        case 0x08:
        case 0x7F: return key(KeyCode::Backspace, mods);
        case 0x00: return chr(U' ', mods | MOD_CONTROL);
        case 0x1B: return key(KeyCode::Esc, mods);
        default: break;
    }
    if (c >= 0x01 && c <= 0x1A) return chr(U'a' + (c - 1), mods | MOD_CONTROL);
    if (c >= 0x1C && c <= 0x1F) return chr(c + 0x40, mods | MOD_CONTROL);
    if (c >= 0x80 && c < 0xA0) return std::nullopt;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= U'A' && c <= U'Z') return chr(c, mods | MOD_SHIFT);
    return chr(c, mods);
}

// Extended terminfo key names ("kUP5" is Ctrl+Up) for the codes ncurses gives above KEY_MAX.
std::optional<KeyEvent> extended_key(const char* name) {
    if (!name || name[0] != 'k') return std::nullopt;
    static constexpr struct {
        const char* base;
        KeyCode code;
    } kNames[] = {{"kUP", KeyCode::Up},     {"kDN", KeyCode::Down},   {"kLFT", KeyCode::Left},
                  {"kRIT", KeyCode::Right}, {"kHOM", KeyCode::Home},  {"kEND", KeyCode::End},
                  {"kDC", KeyCode::Delete}, {"kIC", KeyCode::Insert}, {"kNXT", KeyCode::PageDown},
                  {"kPRV", KeyCode::PageUp}};
    for (const auto& n : kNames) {
        const std::size_t len = std::strlen(n.base);
        if (std::strncmp(name, n.base, len) != 0) continue;
        const char* rest = name + len;
        if (rest[0] == '\0') return key(n.code);
        if (rest[0] >= '2' && rest[0] <= '9' && rest[1] == '\0') return key(n.code, xterm_mods(rest[0] - '0'));
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<KeyEvent> curses_key(uint32_t code) {
    const int c = static_cast<int>(code);
    if (c >= KEY_F(1) && c <= KEY_F(63)) {
        const int n = c - KEY_F0;
        // terminfo numbers Shift+F1..F12 as F13..F24 and Ctrl+F1..F12 as F25..F36.
        if (n > 12 && n <= 24) return fkey(n - 12, MOD_SHIFT);
        if (n > 24 && n <= 36) return fkey(n - 24, MOD_CONTROL);
        return fkey(n);
    }
    switch (c) {
        case KEY_UP: return key(KeyCode::Up);
        case KEY_DOWN: return key(KeyCode::Down);
        case KEY_LEFT: return key(KeyCode::Left);
        case KEY_RIGHT: return key(KeyCode::Right);
        case KEY_HOME: return key(KeyCode::Home);
        case KEY_END: return key(KeyCode::End);
        case KEY_PPAGE: return key(KeyCode::PageUp);
        case KEY_NPAGE: return key(KeyCode::PageDown);
        case KEY_IC: return key(KeyCode::Insert);
        case KEY_DC: return key(KeyCode::Delete);
        case KEY_BACKSPACE: return key(KeyCode::Backspace);
        case KEY_ENTER: return key(KeyCode::Enter);
        case KEY_BTAB: return key(KeyCode::BackTab, MOD_SHIFT);
        case KEY_SR: return key(KeyCode::Up, MOD_SHIFT);
        case KEY_SF: return key(KeyCode::Down, MOD_SHIFT);
        case KEY_SLEFT: return key(KeyCode::Left, MOD_SHIFT);
        case KEY_SRIGHT: return key(KeyCode::Right, MOD_SHIFT);
        case KEY_SHOME: return key(KeyCode::Home, MOD_SHIFT);
        case KEY_SEND: return key(KeyCode::End, MOD_SHIFT);
        case KEY_SDC: return key(KeyCode::Delete, MOD_SHIFT);
        case KEY_SIC: return key(KeyCode::Insert, MOD_SHIFT);
        case KEY_SNEXT: return key(KeyCode::PageDown, MOD_SHIFT);
        case KEY_SPREVIOUS: return key(KeyCode::PageUp, MOD_SHIFT);
        default: break;
    }
    if (c > KEY_MAX) return extended_key(keyname(c));
    return std::nullopt;  // mouse, keypad centre and the rest: no key of ours
}

}  // namespace

void KeyDecoder::emit(KeyEvent k) { out_.push_back(TermEvent::of(k)); }

void KeyDecoder::ground_char(char32_t c, uint8_t extra_mods) {
    if (auto k = char_key(c, extra_mods)) emit(*k);
}

void KeyDecoder::keep_pasted(char32_t c) {
    if (dropped_from_paste(c) || paste_chars_ >= kMaxPasteChars) return;
    widgets::append_utf8(paste_, c);
    ++paste_chars_;
}

void KeyDecoder::paste_char(char32_t c) {
    if (c == kPasteEnd[paste_marker_]) {
        if (++paste_marker_ == kPasteEndLen) {
            paste_marker_ = 0;
            end_paste();
        }
        return;
    }
    // What looked like the start of the end marker was pasted text.
    for (std::size_t i = 0; i < paste_marker_; ++i) keep_pasted(kPasteEnd[i]);
    paste_marker_ = 0;
    if (c == kPasteEnd[0]) {
        paste_marker_ = 1;
        return;
    }
    keep_pasted(c);
}

void KeyDecoder::end_paste() {
    if (state_ != State::Paste) return;
    for (std::size_t i = 0; i < paste_marker_; ++i) keep_pasted(kPasteEnd[i]);
    // A character cut short when the terminal gave up is no text.
    utf8_.reset();
    state_ = State::Ground;
    paste_marker_ = 0;
    paste_chars_ = 0;
    out_.push_back(TermEvent::paste(std::move(paste_)));
    paste_.clear();
}

void KeyDecoder::finish_ss3(char32_t f) {
    state_ = State::Ground;
    if (f == U'M') return emit(key(KeyCode::Enter));
    if (auto k = final_letter_key(f, MOD_NONE)) emit(*k);
}

void KeyDecoder::finish_csi(char32_t f) {
    state_ = State::Ground;
    const std::string params = std::move(csi_params_);
    csi_params_.clear();
    if (params.size() > kMaxCsiParams) return;
    if (f == U'~' && params == "200") {
        state_ = State::Paste;
        paste_.clear();
        paste_chars_ = 0;
        paste_marker_ = 0;
        return;
    }
    // Private sequences (SGR mouse "<", device answers "?", ">") and intermediates are no keys.
    for (char ch : params)
        if (!((ch >= '0' && ch <= '9') || ch == ';' || ch == ':')) return;
    const auto nums = csi_numbers(params);
    const uint8_t mods = nums.size() >= 2 ? xterm_mods(nums[1]) : uint8_t{MOD_NONE};
    if (f == U'Z') return emit(key(KeyCode::BackTab, mods | MOD_SHIFT));
    if (f == U'~') {
        // modifyOtherKeys: ESC [ 27 ; mods ; code ~
        if (nums.size() == 3 && nums[0] == 27 && nums[2] >= 0) {
            if (auto k = char_key(static_cast<char32_t>(nums[2]), mods)) emit(*k);
            return;
        }
        if (auto k = tilde_key(nums.empty() ? -1 : nums[0], mods)) emit(*k);
        return;
    }
    if (f == U'u') {
        // The "CSI code ; mods u" form: code is the character, or a C0 key.
        if (!nums.empty() && nums[0] >= 0) {
            if (auto k = char_key(static_cast<char32_t>(nums[0]), mods)) {
                // Shift is already in the modifiers; an upper-case letter must not add it twice.
                emit(*k);
            }
        }
        return;
    }
    if (nums.size() <= 2 && (nums.size() < 2 || nums[0] == 1 || nums[0] == -1)) {
        if (auto k = final_letter_key(f, mods)) emit(*k);
    }
}

void KeyDecoder::feed_char(char32_t c) {
    switch (state_) {
        case State::Ground:
            if (c == 0x1B) {
                state_ = State::Esc;
            } else if (c == 0x9B) {
                state_ = State::Csi;
                csi_params_.clear();
            } else if (c == 0x8F) {
                state_ = State::Ss3;
            } else {
                ground_char(c, MOD_NONE);
            }
            return;
        case State::Esc:
            if (c == U'[') {
                state_ = State::Csi;
                csi_params_.clear();
            } else if (c == U'O') {
                state_ = State::Ss3;
            } else if (c == 0x1B) {
                emit(key(KeyCode::Esc));  // the first ESC was a key of its own; the second may start a sequence
            } else {
                state_ = State::Ground;
                ground_char(c, MOD_ALT);
            }
            return;
        case State::Csi:
            if (c >= 0x20 && c <= 0x3F) {
                if (csi_params_.size() <= kMaxCsiParams) csi_params_.push_back(static_cast<char>(c));
            } else if (c >= 0x40 && c <= 0x7E) {
                finish_csi(c);
            } else {
                // A sequence broken off by another key: drop what was read of it, keep the key.
                state_ = State::Ground;
                csi_params_.clear();
                feed_char(c);
            }
            return;
        case State::Ss3:
            if (c >= 0x40 && c <= 0x7E) {
                finish_ss3(c);
            } else {
                state_ = State::Ground;
                feed_char(c);
            }
            return;
        case State::Paste: paste_char(c); return;
    }
}

void KeyDecoder::feed_curses(bool is_key_code, uint32_t value) {
    if (!is_key_code) return feed_char(static_cast<char32_t>(value));
    if (static_cast<int>(value) == KEY_RESIZE) {
        // A resize in the middle of a paste leaves the paste going.
        if (state_ != State::Paste) idle();
        out_.push_back(TermEvent::resize());
        return;
    }
    if (state_ == State::Paste) {
        // Pasted text that happens to spell a key sequence ncurses knows is still no key; it
        // holds no character to keep either.
        for (std::size_t i = 0; i < paste_marker_; ++i) keep_pasted(kPasteEnd[i]);
        paste_marker_ = 0;
        return;
    }
    uint8_t extra = MOD_NONE;
    if (state_ == State::Esc) extra = MOD_ALT;  // ESC then a key ncurses knows: an Alt chord
    state_ = State::Ground;
    csi_params_.clear();
    if (auto k = curses_key(value)) {
        k->mods |= extra;
        emit(*k);
    }
}

void KeyDecoder::feed_bytes(std::string_view bytes) {
    // A malformed or truncated character is no key: the stream drops it.
    for (unsigned char b : bytes)
        if (auto cp = utf8_.feed(b)) feed_char(*cp);
}

void KeyDecoder::idle() {
    // A paste goes on after a pause; a character split across its reads too.
    if (state_ == State::Paste) return;
    utf8_.reset();
    switch (state_) {
        case State::Ground:
        case State::Paste: break;
        case State::Esc: emit(key(KeyCode::Esc)); break;
        case State::Csi:
            // "ESC [" and nothing after it is Alt+[; anything longer is a sequence cut short.
            if (csi_params_.empty()) emit(chr(U'[', MOD_ALT));
            break;
        case State::Ss3: emit(chr(U'O', MOD_ALT | MOD_SHIFT)); break;
    }
    state_ = State::Ground;
    csi_params_.clear();
}

bool KeyDecoder::pending() const { return state_ != State::Ground || utf8_.pending(); }

TermEvent KeyDecoder::next() {
    if (out_.empty()) return TermEvent::none();
    TermEvent e = out_.front();
    out_.pop_front();
    return e;
}

std::deque<TermEvent> decode_keys(std::string_view bytes) {
    KeyDecoder d;
    d.feed_bytes(bytes);
    d.idle();
    std::deque<TermEvent> out;
    while (d.has_event()) out.push_back(d.next());
    return out;
}

std::string describe(const KeyEvent& k) {
    std::string s;
    if (k.mods & MOD_CONTROL) s += "Ctrl+";
    if (k.mods & MOD_ALT) s += "Alt+";
    if (k.mods & MOD_SHIFT) s += "Shift+";
    switch (k.code) {
        case KeyCode::Char:
            if (k.ch == U' ') {
                s += "Space";
            } else {
                widgets::append_utf8(s, k.ch);
            }
            break;
        case KeyCode::Enter: s += "Enter"; break;
        case KeyCode::Esc: s += "Esc"; break;
        case KeyCode::Tab: s += "Tab"; break;
        case KeyCode::BackTab: s += "BackTab"; break;
        case KeyCode::Backspace: s += "Backspace"; break;
        case KeyCode::Delete: s += "Delete"; break;
        case KeyCode::Left: s += "Left"; break;
        case KeyCode::Right: s += "Right"; break;
        case KeyCode::Up: s += "Up"; break;
        case KeyCode::Down: s += "Down"; break;
        case KeyCode::Home: s += "Home"; break;
        case KeyCode::End: s += "End"; break;
        case KeyCode::PageUp: s += "PageUp"; break;
        case KeyCode::PageDown: s += "PageDown"; break;
        case KeyCode::Insert: s += "Insert"; break;
        case KeyCode::F: s.append(1, 'F').append(std::to_string(k.fn)); break;
        case KeyCode::Unknown: s += "Unknown"; break;
    }
    return s;
}

}  // namespace kelvix::tui
