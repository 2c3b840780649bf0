#include "tui/screen_modes.h"

#include <array>
#include <cstddef>

#include "tui/components/account_picker.h"
#include "tui/components/config_editor.h"
#include "tui/components/main_view.h"
#include "tui/components/order_form.h"

namespace kelvix::tui {

namespace {

// In Mode's order.
constexpr std::array<ModeEntry, 4> kModes{{
    {main_view::on_key, [](App& app, std::string_view) { main_view::on_paste(app); }, nullptr},
    {[](App& app, const KeyEvent& key) {
         order_form::on_key(app, key);
         return false;
     },
     order_form::on_paste, order_form::render},
    {[](App& app, const KeyEvent& key) {
         account_picker::on_key(app, key);
         return false;
     },
     [](App& app, std::string_view) { account_picker::on_paste(app); }, account_picker::render},
    {[](App& app, const KeyEvent& key) {
         config_editor::on_key(app, key);
         return false;
     },
     config_editor::on_paste, config_editor::render},
}};

static_assert(static_cast<std::size_t>(Mode::Normal) == 0 && static_cast<std::size_t>(Mode::OrderEntry) == 1 &&
                  static_cast<std::size_t>(Mode::AccountSwitch) == 2 &&
                  static_cast<std::size_t>(Mode::ConfigEditor) == 3,
              "the table's rows are in Mode's order");

}  // namespace

const ModeEntry& mode_entry(Mode mode) { return kModes[static_cast<std::size_t>(mode)]; }

}  // namespace kelvix::tui
