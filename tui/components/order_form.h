// The order-entry form: the popup that sends one order, and the rules of its typed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text/unicode_case.h"  // for to_upper_unicode
#include "core/text/utf8.h"          // for append_utf8
#include "tui/components/context.h"
#include "tui/components/key_bindings.h"
#include "tui/components/order_form_state.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

namespace order_form {
// A fresh form for one side on `symbol` (empty: the trader types one): its price filled from
// the quote and the symbol's quotes asked for.
void open(OrderEntry& form, Context& ctx, Side side, const std::string& symbol);
// Tab and Shift+Tab walk the fields, Left, Right and Space flip a choice, Enter sends, Esc
// closes (KeyOutcome::Close).
KeyOutcome on_key(OrderEntry& form, Context& ctx, const KeyEvent& key);
// A paste goes into the focused text field as text, as far as it fits; a choice takes none.
void on_paste(OrderEntry& form, const SessionView& view, std::string_view text);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const OrderEntry& form, const SessionView& view);
}  // namespace order_form

// Flips the choice under the form's focus.
void toggle_oe_field(OrderEntry& form);

// Fills the form's price from the quote of its symbol (ask for a buy, bid for a sell, else last);
// leaves it alone when there is no such figure.
void prefill_price(OrderEntry& form, const AppState& state);

// The whole text as a finite decimal number above zero: no sign, no trailing characters, no
// overflow. White space at both ends is allowed.
std::optional<double> parse_positive_number(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);
// Removes the last character (a whole UTF-8 sequence) of the text.
void pop_char(std::string& s);

}  // namespace kelvix::tui
