// The three popups: order entry, account switch and the configuration editor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text/unicode_case.h"  // for to_upper_unicode
#include "tui/app.h"
#include "tui/keys.h"

namespace kelvix::tui {

// Opens the order-entry form for one side, with the symbol of the selected row or the active one.
void open_order_entry(App& app, Side side);

void order_entry_key(App& app, const KeyEvent& key);
void account_switch_key(App& app, const KeyEvent& key);
void config_editor_key(App& app, const KeyEvent& key);

// Flip the choice under the focus of the respective form.
void toggle_oe_field(App& app);
void toggle_cfg_field(App& app);

// Fills the order form's price from the quote of its symbol (ask for a buy, bid for a sell,
// else last); leaves it alone when there is no such figure.
void prefill_price(App& app);

// The whole text as a finite decimal number above zero: no sign, no trailing characters, no
// overflow. White space at both ends is allowed.
std::optional<double> parse_positive_number(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kelvix::tui
