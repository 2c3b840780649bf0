#include "tui/widgets/text.h"

#include <cwchar>

namespace kelvix::tui::widgets {

char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return REPLACEMENT_CHAR;
  }
  if (s.size() - pos <= static_cast<std::size_t>(need)) {
    ++pos;
    return REPLACEMENT_CHAR;
  }
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return REPLACEMENT_CHAR;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT_CHAR;
  }
  pos += need + 1;
  return cp;
}

Glyph glyph(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return Glyph{c, -1};
  if (c < 0x7F) return Glyph{c, 1};
  // ncursesw places every character by wcwidth under the process's character type, so any
  // other table would put the cells after a disputed character where the terminal does not.
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  if (w >= 0) return Glyph{c, w};
  // No width in the C library (unassigned, a noncharacter, a line or paragraph separator):
  // the terminal cannot place it either, so the cell shows U+FFFD, as for bytes that are no
  // UTF-8.
  return Glyph{REPLACEMENT_CHAR, 1};
}

int char_width(char32_t c) { return glyph(c).width; }

std::size_t text_width(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const int cw = char_width(next_char(s, pos));
    if (cw > 0) w += static_cast<std::size_t>(cw);
  }
  return w;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHAR;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view truncate_to_width(std::string_view s, std::size_t max_cols) {
  std::size_t w = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const int cw = char_width(next_char(s, next));
    const std::size_t add = cw > 0 ? static_cast<std::size_t>(cw) : 0;
    if (w + add > max_cols) break;
    w += add;
    pos = next;
  }
  return s.substr(0, pos);
}

}  // namespace kelvix::tui::widgets
