/*
 * Divides a length among constraints and turns the sizes into rectangles. split_sizes asks each
 * constraint for its wanted size and gives spare room to one piece. It takes any excess back from
 * Min pieces starting with the last, then hands out sizes in order until the total runs out. split
 * lays those sizes end to end along one axis, and popup_rect centres a box in an area.
 */
#include "tui/widgets/layout.h"

#include <algorithm>

namespace kelvix::tui::widgets {

std::vector<uint16_t> split_sizes(uint16_t total, const std::vector<Constraint>& constraints) {
    std::vector<uint32_t> want(constraints.size());
    uint32_t sum = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const Constraint& c = constraints[i];
        // Percentages are capped at 100 and rounded to nearest: 40% of 17 is (680+50)/100 = 7 and
        // 60% is (1020+50)/100 = 10. Other kinds want their value.
        want[i] = c.kind == Constraint::Kind::Percentage
                      ? (uint32_t{total} * std::min<uint32_t>(c.value, 100) + 50) / 100
                      : c.value;
        sum += want[i];
    }
    if (sum < total && !constraints.empty()) {
        // Spare room goes to the first Min constraint, or to the last constraint when there is
        // none. 24 rows over 1, 4, 1, min 6, 1 wants 13, so the Min row grows by 11 to 17.
        std::size_t grow = constraints.size() - 1;
        for (std::size_t i = 0; i < constraints.size(); ++i)
            if (constraints[i].kind == Constraint::Kind::Min) {
                grow = i;
                break;
            }
        want[grow] += total - sum;
    }
    // Too little room: the flexible pieces give way first, so the fixed lines around them
    // (a header, a status bar) stay visible as long as possible.
    for (std::size_t i = constraints.size(); i-- > 0 && sum > total;) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        const uint32_t give = std::min(want[i], sum - total);
        want[i] -= give;
        sum -= give;
    }
    std::vector<uint16_t> out(constraints.size());
    uint32_t left = total;
    // Handing out in order keeps the sum within total even when the fixed pieces alone overflow. 5
    // rows over 1, 4, 1, min 6, 1 first shrinks the Min row to 0, then gives 1, 4, 0, 0, 0.
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const uint32_t take = std::min(want[i], left);
        out[i] = static_cast<uint16_t>(take);
        left -= take;
    }
    return out;
}

std::vector<Rect> split(const Rect& area, Direction dir, const std::vector<Constraint>& constraints) {
    const bool vertical = dir == Direction::Vertical;
    const auto sizes = split_sizes(vertical ? area.height : area.width, constraints);
    std::vector<Rect> out;
    out.reserve(sizes.size());
    uint16_t at = vertical ? area.y : area.x;
    for (uint16_t s : sizes) {
        out.push_back(vertical ? Rect{area.x, at, area.width, s} : Rect{at, area.y, s, area.height});
        // Each piece starts where the previous one ended.
        at = static_cast<uint16_t>(at + s);
    }
    return out;
}

// A dimension larger than the area's takes the whole area in that dimension. Odd leftovers round
// down: 51 wide in 80 starts at column 14.
Rect popup_rect(uint16_t width, uint16_t height, const Rect& area) {
    Rect r = area;
    if (area.width >= width) {
        r.width = width;
        r.x = static_cast<uint16_t>(area.x + (area.width - width) / 2);
    }
    if (area.height >= height) {
        r.height = height;
        r.y = static_cast<uint16_t>(area.y + (area.height - height) / 2);
    }
    return r;
}

}  // namespace kelvix::tui::widgets
