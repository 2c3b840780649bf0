// What the popups draw alike: the framed box over the screen, rows at fixed offsets inside it,
// and a choice among two or more options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/widgets/block.h"
#include "tui/widgets/buffer.h"
#include "tui/widgets/text.h"

namespace kelvix::tui::popup {

using widgets::Block;
using widgets::Buffer;
using widgets::Color;
using widgets::fg;
using widgets::fg_bold;
using widgets::Line;
using widgets::Rect;
using widgets::Span;
using widgets::Style;

inline Style on_bold(Color f, Color b) { return Style::on(f, b).with_bold(); }

// Clears the popup's rectangle and draws its cyan box; returns the inside.
inline Rect popup_frame(Buffer& buf, const Rect& r, const char* title) {
    buf.clear(r);
    return Block{Line(title), fg(Color::Cyan)}.render(buf, r);
}

inline void draw_rows(Buffer& buf, const Rect& inner, const std::vector<std::pair<uint16_t, Line>>& rows) {
    for (const auto& [row, line] : rows) {
        if (row >= inner.height) continue;
        widgets::render_line(buf, Rect{inner.x, static_cast<uint16_t>(inner.y + row), inner.width, 1}, line);
    }
}

inline std::string pad_right(std::string s, std::size_t cols) {
    const std::size_t w = widgets::text_width(s);
    if (w < cols) s.append(cols - w, ' ');
    return s;
}

inline std::string trim_right_spaces(std::string_view s) {
    const std::size_t end = s.find_last_not_of(' ');
    return std::string(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
}

// A choice inside a group: the chosen one in its own colours, the others white while the
// group has the focus and `idle` otherwise.
inline Span choice(std::string text, bool chosen, Style chosen_style, bool group_focused, Color idle) {
    if (chosen) return Span{std::move(text), chosen_style};
    return Span{std::move(text), fg(group_focused ? Color::White : idle)};
}

}  // namespace kelvix::tui::popup
