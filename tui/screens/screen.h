// Drawing the whole screen from the application record: header, account summary, quote
// line, positions and orders tables, bottom bar, and the popup of the current mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/app.h"
#include "tui/widgets/buffer.h"
#include "tui/widgets/paragraph.h"

namespace kelvix::tui {

// Draws one frame of `app` into `area` of `buf`. Any size, down to nothing, is fine. Changes
// nothing in the record but the tables' scroll offsets.
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);

// A figure with two decimals, or "--" when absent.
std::string fmt_value(const std::optional<double>& v);
// The same text, with green for zero or more, red below zero or not a number, dark gray absent.
std::pair<std::string, widgets::Color> fmt_colored(const std::optional<double>& v);
// "Shift+Ctrl+X" as the legend shows it: "S-C-X".
std::string legend_key_text(std::string_view key);
// The time column: hours, minutes and seconds of an ISO-8601 text, a short text whole, "--".
std::string order_time_cell(const Order& o);

// The orders table's rows: the session orders in the order of `sorted_order_indices` (time text
// descending, the later-seen first among equal times), as views into the list; `times`, when
// given, receives each row's time text.
std::vector<const Order*> orders_table_rows(const SessionOrders& session_orders,
                                            std::vector<std::string_view>* times = nullptr);

}  // namespace kelvix::tui
