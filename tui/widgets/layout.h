// Splitting a rectangle into rows or columns by constraints.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/widgets/buffer.h"

namespace kelvix::tui::widgets {

struct Constraint {
    enum class Kind { Length, Min, Percentage };
    Kind kind;
    uint16_t value;

    static Constraint length(uint16_t n) { return {Kind::Length, n}; }
    static Constraint min(uint16_t n) { return {Kind::Min, n}; }
    static Constraint percentage(uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction { Vertical, Horizontal };

// Lengths and minimums take their size, percentages their share of the whole (rounded
// to the nearest cell); space left over goes to the first minimum, or else to the last
// piece. When the area is too small, minimums shrink first (down to zero), then pieces are
// cut from the end: earlier pieces keep their size and later ones shrink, down to zero.
std::vector<Rect> split(const Rect& area, Direction dir, const std::vector<Constraint>& constraints);

// Sizes of `constraints` over `total` cells, in order, by the rules of split().
std::vector<uint16_t> split_sizes(uint16_t total, const std::vector<Constraint>& constraints);

// A rectangle of width x height centred in `area`; a dimension larger than the area's
// takes the whole of it.
Rect popup_rect(uint16_t width, uint16_t height, const Rect& area);

}  // namespace kelvix::tui::widgets
