// A box of single lines around an area, with an optional title on its top edge.
#pragma once

#include <string>

#include "tui/widgets/buffer.h"
#include "tui/widgets/paragraph.h"

namespace kelvix::tui::widgets {

struct Block {
    Line title;          // on the top edge from the second column, clipped at the corner; its
                         // spans patch over the border, so an unstyled title has the border colour
    Style border_style;  // the box lines only

    // Draws the box and returns the area inside it (empty when `area` is under 2×2).
    Rect render(Buffer& buf, const Rect& area) const;
};

}  // namespace kelvix::tui::widgets
