// The state of the account picker that the application record holds; its keys and
// drawing are in tui/components/account_picker.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kelvix::tui {

// The picker's state: the row the cursor is on, and the account it was put on there. The
// platform may send a new account list while the picker is open; the cursor then follows the
// account, never the row, so Enter cannot switch to an account the trader did not pick.
struct AccountPicker {
    size_t selected = 0;
    // Absent until the picker is opened or moved onto an account.
    std::optional<std::string> account_id;
    // That account has left the list: the cursor stands on the first row, and Enter refuses
    // until the cursor is moved.
    bool account_gone = false;
    bool operator==(const AccountPicker&) const = default;
};

}  // namespace kelvix::tui
