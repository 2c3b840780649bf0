// The state of the account picker that the application record holds; its keys and
// drawing are in tui/components/account_picker.h.
#pragma once

#include <cstddef>

namespace kelvix::tui {

// The picker's state: the row the cursor is on.
struct AccountPicker {
    size_t selected = 0;
    bool operator==(const AccountPicker&) const = default;
};

}  // namespace kelvix::tui
