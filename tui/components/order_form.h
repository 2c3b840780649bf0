// The order-entry form: the popup that sends one order, and the rules of its typed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <array>
#include <cstdint>

#include "core/text/unicode_case.h"  // for to_upper_unicode
#include "core/text/utf8.h"          // for append_utf8
#include "tui/components/order_form_state.h"
#include "tui/keys.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

struct App;

// Opens the order-entry form for one side, with the symbol of the selected row or the active one.
void open_order_entry(App& app, Side side);

namespace order_form {
// Tab and Shift+Tab walk the fields, Left, Right and Space flip a choice, Enter sends, Esc closes.
void on_key(App& app, const KeyEvent& key);
// A paste goes into the focused text field as text, as far as it fits; a choice takes none.
void on_paste(App& app, std::string_view text);
// The popup over `area` (the whole screen).
void render(widgets::Buffer& buf, const widgets::Rect& area, const App& app);
}  // namespace order_form

// Flips the choice under the form's focus.
void toggle_oe_field(App& app);

// Fills the order form's price from the quote of its symbol (ask for a buy, bid for a sell,
// else last); leaves it alone when there is no such figure.
void prefill_price(App& app);

// The whole text as a finite decimal number above zero: no sign, no trailing characters, no
// overflow. White space at both ends is allowed.
std::optional<double> parse_positive_number(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);
// Removes the last character (a whole UTF-8 sequence) of the text.
void pop_char(std::string& s);

}  // namespace kelvix::tui
