// How an account's order list differs from the one sent before it, for a reader that took the
// earlier list in and looks only at what changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/model/revision.h"

namespace kelvix {

// Orders without a key (no order chain id and no order id, or an empty one) are in none of the
// lists. Taking in the orders at `added` and `changed` alone, in list order, after the list
// marked `after`, leaves what taking in every order of the list leaves.
struct OrdersChange {
    Revision list;   // this list's mark: never the same for two lists of the process
    Revision after;  // the mark of the list this one follows; none: every order is new
    // Positions, in ascending order, of the orders whose key the list before lacked.
    std::vector<size_t> added;
    // Positions, in ascending order, of the orders whose key the list before held with another
    // text, and of every order whose key this list holds more than once.
    std::vector<size_t> changed;
    // Keys the list before held and this one lacks, in the order of the list before.
    std::vector<std::string> gone;
};

}  // namespace kelvix
