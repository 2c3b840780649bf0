// A quote's figures as the main view's quote line and the order form show them.
#pragma once

#include "core/model/types.h"
#include "tui/widgets/paragraph.h"

namespace kelvix::tui {

// Appends "Bid ", "Ask " and "Last " (labels in `label_colour`), each with its figure and two
// spaces after it, for the figures the quote has; `space_after_last` false leaves the spaces off
// after "Last".
void append_quote_figures(widgets::Line& l, const PriceQuote& q, widgets::Color label_colour, bool space_after_last);

}  // namespace kelvix::tui
