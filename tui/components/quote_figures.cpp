/*
 * Appends a quote's bid, ask and last figures to a line, each after its label and printed to two
 * decimals: bid bold green, ask bold red, last white. Any figure the quote lacks is skipped with
 * its label.
 */
#include "tui/components/quote_figures.h"

#include <fmt/format.h>

namespace kelvix::tui {

using widgets::Color;
using widgets::fg;
using widgets::fg_bold;

void append_quote_figures(widgets::Line& l, const PriceQuote& q, Color label_colour, bool space_after_last) {
    if (q.bid) {
        l.spans.push_back({"Bid ", fg(label_colour)});
        l.spans.push_back({fmt::format("{:.2f}", *q.bid), fg_bold(Color::Green)});
        l.spans.push_back({"  ", {}});
    }
    if (q.ask) {
        l.spans.push_back({"Ask ", fg(label_colour)});
        l.spans.push_back({fmt::format("{:.2f}", *q.ask), fg_bold(Color::Red)});
        l.spans.push_back({"  ", {}});
    }
    if (q.last) {
        l.spans.push_back({"Last ", fg(label_colour)});
        l.spans.push_back({fmt::format("{:.2f}", *q.last), fg(Color::White)});
        // Bid and ask always keep their two trailing spaces; only last's depend on the flag.
        if (space_after_last) l.spans.push_back({"  ", {}});
    }
}

}  // namespace kelvix::tui
