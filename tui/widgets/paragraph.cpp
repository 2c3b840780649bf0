#include "tui/widgets/paragraph.h"

#include "tui/widgets/text.h"

namespace kelvix::tui::widgets {

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += text_width(s.text);
  return w;
}

uint16_t render_line(Buffer& buf, const Rect& r, const Line& line, Align align) {
  const Rect area = r.intersect(buf.area());
  if (area.empty()) return area.x;
  uint16_t x = area.x;
  if (align == Align::Right) {
    const std::size_t w = line.width();
    if (w < area.width) x = static_cast<uint16_t>(area.x + (area.width - w));
  }
  for (const Span& s : line.spans) {
    if (x >= area.right()) break;
    x = buf.set_string(x, area.y, s.text, line.style.patched(s.style),
                       static_cast<uint16_t>(area.right() - x));
  }
  return x;
}

void render_paragraph(Buffer& buf, const Rect& r, const std::vector<Line>& lines, Align align) {
  const Rect area = r.intersect(buf.area());
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
    render_line(buf, Rect{area.x, static_cast<uint16_t>(area.y + i), area.width, 1}, lines[i], align);
  }
}

}  // namespace kelvix::tui::widgets
